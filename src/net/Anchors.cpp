#include "net/Anchors.h"

#include <openssl/x509.h>

#include <map>
#include <mutex>

#include "platform/Files.h"

namespace quillmeter {

Result<std::shared_ptr<const Anchors>> Anchors::load(const std::filesystem::path& resources) {
    std::shared_ptr<Anchors> anchors(new Anchors());
    for (const char* name : fileNames) {
        auto bytes = Files::read(resources / name);
        if (!bytes) return fail(std::string(name) + ": " + bytes.error().description);
        const auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
        X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(bytes->size()));
        if (certificate == nullptr ||
            p != reinterpret_cast<const unsigned char*>(bytes->data() + bytes->size())) {
            X509_free(certificate);
            return fail(std::string(name) +
                        ": not a DER certificate: " + (resources / name).string());
        }
        anchors->certificates_.push_back(certificate);
    }
    return std::shared_ptr<const Anchors>(std::move(anchors));
}

Result<std::shared_ptr<const Anchors>> Anchors::shared(const std::filesystem::path& resources) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::shared_ptr<const Anchors>> loaded;
    std::lock_guard lock(mutex);
    if (auto it = loaded.find(resources); it != loaded.end()) return it->second;
    auto anchors = load(resources);
    if (anchors) loaded.emplace(resources, *anchors);
    return anchors;
}

Anchors::~Anchors() {
    for (X509* c : certificates_) X509_free(c);
}

X509_STORE* Anchors::newStore() const {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    for (X509* c : certificates_) {
        if (X509_STORE_add_cert(store, c) != 1) {
            X509_STORE_free(store);
            return nullptr;
        }
    }
    return store;
}

}  // namespace quillmeter
