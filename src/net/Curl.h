#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

namespace quillmeter {

// The one libcurl setup of every HTTPS transfer the program makes: the forwarder's, and the
// program's own requests (publishing, sign-in, updates). curl's global state is initialised
// once, before the first handle, and each handle starts out with what every transfer shares.
class Curl {
  public:
    struct EasyDeleter {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };
    struct ListDeleter {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    struct MultiDeleter {
        void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
    };
    using Easy = std::unique_ptr<CURL, EasyDeleter>;
    using List = std::unique_ptr<curl_slist, ListDeleter>;
    using Multi = std::unique_ptr<CURLM, MultiDeleter>;

    // A handle for `url`: https only (redirects included), peer and host verification on, no
    // signals, TCP_NODELAY, curl's error text into `error` (CURL_ERROR_SIZE bytes, which must
    // outlive the handle), and the idle limits: no connection within `idle`, or less than one
    // byte a second for `idle`, ends the transfer. Null when curl cannot make a handle.
    static Easy https(const std::string& url, char* error, std::chrono::seconds idle);

    // `list` with `line` appended; curl copies the text.
    static List append(List list, const std::string& line);

  private:
    // Sets curl up, once, before the first handle; `https` calls it.
    static void initialise();
};

}  // namespace quillmeter
