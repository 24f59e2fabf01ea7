#include "version.h"

int main() { return 0; }
