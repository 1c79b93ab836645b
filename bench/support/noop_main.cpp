// Does nothing, linked exactly like zerun-server: the floor that start-up benchmarks compare with.
int main() { return 0; }
