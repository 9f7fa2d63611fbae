// Compiled as part of pkg_mysql: its own headers and those of the layers it declares are found.
#include "pkg/errors/error.h"
#include "pkg/logger/logger.h"
#include "pkg/mysql/mysql.h"
#include "pkg/timex/timex.h"
