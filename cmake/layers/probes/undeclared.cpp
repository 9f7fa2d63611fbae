// Compiled as part of pkg_mysql: a header of a higher layer is not there to include.
#include "internal/database/database.h"
