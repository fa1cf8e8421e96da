/*
 * Enters core::main; main itself returns zero when that call comes back.
 */
#include "tumbix-core/entry.h"

int main() { core::main(); }
