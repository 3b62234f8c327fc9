// libcurl's global set-up for test programs, done once before main as the service does it in
// its own main, before any thread exists.
#include <curl/curl.h>

namespace {
const int kCurlReady = [] { return static_cast<int>(curl_global_init(CURL_GLOBAL_DEFAULT)); }();
}  // namespace
