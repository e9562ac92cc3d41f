// The program that builds the tests' shared precompiled header (vl_add_test): an
// executable, so that the header is compiled with the tests' own code-model flags.
int main() { return 0; }
