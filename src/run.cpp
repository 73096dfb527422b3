// The program's entry: everything is wired and started by the launcher.
#include "app/launcher.h"

int main() { return pagelark::main(); }
