// Host service entry point.
int main() { return 0; }
