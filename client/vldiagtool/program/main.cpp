/*
 * Program entry: hands the arguments to ToolMain and returns its code.
 */
#include "vldiagtool/src/toolmain.h"

int main(int argc, char** argv) { return vldiag::ToolMain(argc, argv); }
