#include "net/Curl.h"

namespace quillmeter {

// curl_global_init is not thread-safe itself; a function-local static is, so whichever thread
// makes the first handle sets curl up, and only once.
void Curl::initialise() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

Curl::Easy Curl::https(const std::string& url, char* error, std::chrono::seconds idle) {
    initialise();
    Easy handle(curl_easy_init());
    if (!handle) return handle;
    CURL* c = handle.get();
    const long seconds = static_cast<long>(idle.count());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, seconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
    return handle;
}

Curl::List Curl::append(List list, const std::string& line) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    // On failure curl leaves the list as it was; it is still ours to free.
    if (longer == nullptr) return list;
    (void)list.release();
    return List(longer);
}

}  // namespace quillmeter
