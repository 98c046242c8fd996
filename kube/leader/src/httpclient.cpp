/*
 * Sends one HTTPS request at a time over a libcurl easy handle driven through a multi handle, so
 * that the wait can be woken and cut short when the token ends. The constructor sets libcurl up
 * once per process and creates both handles. Send resets the easy handle, builds the header list,
 * sets the TLS and transport options, then runs the transfer loop. Before Send returns, it clears
 * each option that points into its own stack frame. Failures come back as Error texts in Go's
 * transport style.
 */
#include "httpclient.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace kubeleader {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string *body;
  bool tooLarge = false;
};

// Body callback: it appends each chunk to the sink's string. Returning less than the chunk's
// length makes curl end the transfer with a write error, which Send reports as a body that is too
// large.
size_t Write(char *data, size_t size, size_t count, void *user) {
  auto *sink = static_cast<Sink *>(user);
  const size_t length = size * count;
  if (sink->body->size() + length > HttpClient::kMaxBody) {
    sink->tooLarge = true;
    return 0; // aborts the transfer
  }
  sink->body->append(data, length);
  return length;
}

// Go's spelling of a transport failure: `Put "https://...": reason`.
std::string Describe(const std::string &method, const std::string &url, const std::string &why) {
  // Keeps the first letter and lowercases the rest, so "PUT" becomes "Put" and "GET" becomes
  // "Get"; an empty method stays empty.
  std::string verb = method;
  for (std::size_t i = 1; i < verb.size(); ++i) {
    verb[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(verb[i])));
  }
  return verb + " \"" + url + "\": " + why;
}

// Frees the whole header list when the unique_ptr that owns its head goes away.
struct SlistFree {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

} // namespace

struct HttpClient::Handles {
  CURL *easy = nullptr;
  CURLM *multi = nullptr;
  // The multi handle is cleaned up before the easy handle; Send has already removed the easy
  // handle from it after each transfer.
  ~Handles() {
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
    }
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
  }
};

HttpClient::HttpClient(std::string caPem)
    : handles_(std::make_unique<Handles>()), caPem_(std::move(caPem)) {
  GlobalInit();
  handles_->easy = curl_easy_init();
  handles_->multi = curl_multi_init();
  if (handles_->easy == nullptr || handles_->multi == nullptr) {
    throw std::runtime_error("cannot set up the HTTPS client");
  }
}

HttpClient::~HttpClient() = default;

Error HttpClient::Send(const ContextPtr &ctx, const std::string &method, const std::string &url,
                       const std::vector<std::string> &headers,
                       const std::optional<std::string> &body, HttpResponse &response) {
  // The response is cleared first, so an error never leaves the data of an earlier request in it.
  response = {};
  if (ctx->Done()) {
    return Error(ctx->Err().kind(), Describe(method, url, ctx->Err().text()));
  }
  CURL *easy = handles_->easy;
  // Clears every option of the last request, while curl_easy_reset keeps the open connection for
  // reuse.
  curl_easy_reset(easy);
  std::unique_ptr<curl_slist, SlistFree> headerList;
  // curl_slist_append gives the list's head: the same node once the list has one.
  const auto append = [&headerList](const char *line) {
    curl_slist *head = curl_slist_append(headerList.get(), line);
    if (head != nullptr && headerList == nullptr) {
      headerList.reset(head);
    }
    return head != nullptr;
  };
  bool appended = true;
  for (const std::string &header : headers) {
    // Once one append fails, the && stops any further appends, and the failure is reported below
    // as out of memory.
    appended = appended && append(header.c_str());
  }
  // Without these curl would add "Expect: 100-continue" and a form content type of its own.
  for (const char *drop : {"Expect:", "Content-Type:"}) {
    bool given = false;
    for (const std::string &header : headers) {
      given = given || header.compare(0, std::strlen(drop), drop) == 0;
    }
    // A bare "Name:" line makes curl send no such header; it is added only when the caller gave no
    // header with that name.
    appended = appended && (given || append(drop));
  }
  if (!appended) {
    return Error::Other(Describe(method, url, "out of memory"));
  }
  char errorText[CURL_ERROR_SIZE] = {};
  Sink sink{&response.body};
  // CURL_BLOB_COPY makes curl copy the CA data, so this stack blob may go away after the option is
  // set.
  curl_blob ca{caPem_.data(), caPem_.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Only https URLs are allowed, and redirects are not followed (set below), so a request cannot
  // move to another scheme or host.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The CA file's certificates are the only roots: no built-in bundle or directory.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  // An empty proxy turns proxies off, also those the environment names.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    // curl does not copy POSTFIELDS; the caller's body outlives the transfer because Send returns
    // only after the transfer has ended.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }

  CURLM *multi = handles_->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return Error::Other(Describe(method, url, "cannot start the request"));
  }
  // Ending the token wakes the wait below at once.
  Context::Registration wake = ctx->OnDone([multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  bool finished = false;
  // Each pass drives the transfer, collects the completion message if there is one, and then
  // waits. The loop ends when the transfer is done, when the token has ended, or when perform
  // fails.
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        finished = true;
      }
    }
    if (finished || ctx->Done()) {
      break;
    }
    // Waits for socket activity, a wakeup from the token, or at most 1000 ms, so that even a
    // missed wakeup is seen on the next pass.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // The wakeup registration ends before the easy handle leaves the multi handle.
  wake.Reset();
  curl_multi_remove_handle(multi, easy);
  // Nothing of this call's stack may stay referenced by the handle.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  if (!finished) {
    // Aborted: the connection is closed with the half-done transfer.
    if (ctx->Done()) {
      return Error(ctx->Err().kind(), Describe(method, url, ctx->Err().text()));
    }
    return Error::Other(Describe(method, url, "request failed"));
  }
  // Write refused the chunk, so curl's own write error is replaced by the reason the transfer was
  // cut.
  if (result != CURLE_OK) {
    if (sink.tooLarge) {
      return Error::Other(Describe(method, url, "response body too large"));
    }
    // curl's generic text for the code, followed by the detail it left in the error buffer, if it
    // wrote one.
    std::string why = curl_easy_strerror(result);
    if (errorText[0] != '\0') {
      why += ": ";
      why += errorText;
    }
    return Error::Other(Describe(method, url, why));
  }
  // Any status that reaches here counts as a sent request; telling success from failure by status
  // is up to the caller.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  return {};
}

} // namespace kubeleader
