// Prints a greeting with the C library alone (linked with --as-needed, so no C++ run-time is
// loaded): the floor of any program that starts, writes a line and ends.
#include <stdio.h>

int main() { return puts("hello, world") < 0; }
