set(_y 1)
