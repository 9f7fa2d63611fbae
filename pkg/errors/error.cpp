// Error values are header-only; this unit keeps the library non-empty and checks the header alone.
#include "pkg/errors/error.h"
