/* A small program for the signature tests to sign. */
int main(void) { return 0; }
