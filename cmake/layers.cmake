# The one place the code's layers are declared: one line per library, bottom-up, each naming the
# layers it includes (see cmake/layers/layer.cmake for DEPS, PRIVATE, TEST_DEPS and LINK). A layer
# compiles against only its own directory and those of the layers it declares, so an undeclared
# include fails the build; a directory under internal/ or pkg/ with no line fails configure.
include(${CMAKE_CURRENT_LIST_DIR}/layers/layer.cmake)

set(JSON nlohmann_json::nlohmann_json)

# pkg: libraries that know nothing of this application; never include internal/.
layer(NAME pkg_errors    DIR pkg/errors)
layer(NAME pkg_text      DIR pkg/text)
layer(NAME pkg_csv       DIR pkg/csv)
layer(NAME pkg_timex     DIR pkg/timex    DEPS pkg_errors PRIVATE pkg_text
      LINK ${CCTZ_LIB} Threads::Threads)
layer(NAME pkg_envelope  DIR pkg/envelope LINK ${JSON})
layer(NAME pkg_logger    DIR pkg/logger   DEPS pkg_errors PRIVATE pkg_text pkg_timex
      LINK Boost::headers ${JSON} ${CCTZ_LIB} Threads::Threads dl)
layer(NAME pkg_metrics   DIR pkg/metrics  LINK Threads::Threads)
layer(NAME pkg_exec      DIR pkg/exec     LINK Threads::Threads)
layer(NAME pkg_jobs      DIR pkg/jobs     DEPS pkg_errors PRIVATE pkg_logger LINK Threads::Threads)
layer(NAME pkg_mysql     DIR pkg/mysql    DEPS pkg_errors pkg_timex PRIVATE pkg_logger pkg_text
      LINK PkgConfig::MARIADB ${CCTZ_LIB} Threads::Threads
      TEST_DEPS internal_database)
layer(NAME pkg_redis     DIR pkg/redis    DEPS pkg_errors LINK PkgConfig::HIREDIS Threads::Threads
      TEST_DEPS internal_database)
layer(NAME pkg_httpx     DIR pkg/httpx    DEPS pkg_errors PRIVATE pkg_envelope pkg_logger pkg_text
      LINK Boost::headers OpenSSL::SSL OpenSSL::Crypto ${CCTZ_LIB} Threads::Threads)
layer(NAME pkg_response  DIR pkg/response DEPS pkg_envelope pkg_errors pkg_httpx)
layer(NAME pkg_auth      DIR pkg/auth     DEPS pkg_errors pkg_timex PRIVATE pkg_envelope
      LINK OpenSSL::Crypto ${JSON})

# internal: the start-up pieces, then the HTTP frame, which knows no domain.
layer(NAME internal_config   DIR internal/config   DEPS pkg_errors PRIVATE pkg_httpx pkg_text
      LINK PkgConfig::YAMLCPP PkgConfig::TOMLPP ${JSON})
layer(NAME internal_database DIR internal/database
      DEPS internal_config pkg_errors pkg_mysql pkg_redis PRIVATE pkg_logger pkg_text pkg_timex
      LINK Threads::Threads)
layer(NAME internal_startup  DIR internal/startup
      DEPS internal_config pkg_auth pkg_errors pkg_mysql pkg_redis
      PRIVATE internal_database pkg_logger)
layer(NAME internal_api      DIR internal/api
      DEPS internal_database pkg_auth pkg_csv pkg_errors pkg_httpx pkg_jobs pkg_logger pkg_metrics pkg_redis
           pkg_timex
      PRIVATE pkg_response pkg_text
      TEST_DEPS internal_auth
      LINK ZLIB::ZLIB Boost::headers OpenSSL::Crypto ${JSON})

# The derived figures (daily roll-up, gameplay sums and maxima): a module of jobs, below the
# domains that read them.
layer(NAME internal_derived DIR internal/derived
      DEPS internal_api internal_database pkg_errors pkg_jobs pkg_mysql pkg_timex PRIVATE pkg_logger pkg_text
      TEST_DEPS internal_dashboard
      LINK ${CCTZ_LIB} Threads::Threads)

# The domains. A domain names another only where docs/ARCHITECTURE.md says so: audit, whose model
# the others hand their changes to, and demo, which writes the rows of ingest and feedback.
layer(NAME internal_audit     DIR internal/audit
      DEPS internal_api pkg_errors pkg_httpx pkg_mysql PRIVATE pkg_logger pkg_response pkg_timex
      TEST_DEPS internal_auth internal_sysconfig
      LINK ${JSON})
layer(NAME internal_sysconfig DIR internal/sysconfig DEPS internal_api pkg_httpx PRIVATE pkg_response)
layer(NAME internal_auth      DIR internal/auth
      DEPS internal_api internal_audit internal_config pkg_auth pkg_errors pkg_httpx pkg_mysql pkg_redis
      PRIVATE internal_database pkg_logger pkg_response pkg_timex
      TEST_DEPS internal_sysconfig
      LINK PkgConfig::ICU PkgConfig::LIBCRYPT OpenSSL::Crypto ${JSON})
layer(NAME internal_ingest    DIR internal/ingest
      DEPS internal_api internal_config pkg_errors pkg_httpx pkg_metrics pkg_mysql pkg_redis pkg_timex
      PRIVATE internal_database pkg_logger pkg_response pkg_text
      TEST_DEPS internal_feedback)
layer(NAME internal_feedback  DIR internal/feedback
      DEPS internal_api internal_audit internal_config pkg_errors pkg_httpx pkg_metrics pkg_mysql
           pkg_redis pkg_timex
      PRIVATE internal_database pkg_logger pkg_response pkg_text
      TEST_DEPS internal_ingest
      LINK ${CCTZ_LIB} ${JSON})
layer(NAME internal_dashboard DIR internal/dashboard
      DEPS internal_api internal_derived pkg_auth pkg_errors pkg_exec pkg_httpx pkg_mysql pkg_redis pkg_timex
      PRIVATE internal_database pkg_response pkg_text
      LINK ${CCTZ_LIB} ${JSON})
layer(NAME internal_demo      DIR internal/demo
      DEPS internal_api internal_audit internal_database internal_feedback internal_ingest pkg_errors
           pkg_httpx pkg_jobs pkg_mysql pkg_redis pkg_timex
      PRIVATE pkg_logger pkg_response pkg_text
      TEST_DEPS internal_dashboard
      LINK ${CCTZ_LIB} ${JSON})
layer(NAME internal_alerts    DIR internal/alerts
      DEPS internal_api internal_config internal_database pkg_errors pkg_httpx pkg_jobs pkg_mysql pkg_timex
      PRIVATE internal_derived pkg_logger pkg_response pkg_text
      LINK OpenSSL::Crypto ${JSON})

# The application: builds every module and owns what they share.
layer(NAME internal_app DIR internal/app
      DEPS internal_api internal_config internal_feedback internal_ingest internal_startup pkg_auth
           pkg_exec pkg_httpx pkg_jobs pkg_metrics
      PRIVATE internal_alerts internal_audit internal_auth internal_dashboard internal_demo internal_derived
              internal_sysconfig pkg_logger
      LINK Threads::Threads)

layer_check_declared()
