set(_x 1)
