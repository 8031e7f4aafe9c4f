#include "common/tls_channel.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <vector>

#include "common/file_utils.h"
#include "common/sockets.h"
#include "host/network.h"
#include "host/text_encoding.h"
#include "host/trust_store.h"

namespace {

// The first error OpenSSL queued on this thread, in its words; the queue is emptied.
std::string openSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown TLS error";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// The socket under a session: OpenSSL's reads and writes wait as the stream layer does.
struct Link {
    host::Socket socket = host::kNoSocket;
    const StreamLimits* limits = nullptr;
    int error = 0;  // of the last wait or transfer that failed
};

int linkRead(BIO* bio, char* buffer, int size) {
    auto* link = static_cast<Link*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if ((link->error = waitWithin(link->socket, host::kReadable, *link->limits)) != 0)
        return -1;
    const long received = receiveSome(link->socket, buffer, static_cast<size_t>(size));
    if (received < 0)
        link->error = socketFailureCode();
    return static_cast<int>(received);
}

int linkWrite(BIO* bio, const char* data, int size) {
    auto* link = static_cast<Link*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if ((link->error = waitWithin(link->socket, host::kWritable, *link->limits)) != 0)
        return -1;
    const long sent = host::sendBytes(link->socket, data, static_cast<size_t>(size));
    if (sent < 0)
        link->error = socketFailureCode();
    return static_cast<int>(sent);
}

long linkControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int linkCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* linkMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket link");
        if (made != nullptr) {
            BIO_meth_set_read(made, linkRead);
            BIO_meth_set_write(made, linkWrite);
            BIO_meth_set_ctrl(made, linkControl);
            BIO_meth_set_create(made, linkCreate);
        }
        return made;
    }();
    return method;
}

// The whole of a small file, such as a CA bundle.
bool readSmallFile(const std::string& path, std::string& content) {
    std::unique_ptr<FileStream> file =
        openShared(host::ansiToWide(path), "rb", host::Share::DenyWrite, 0);
    if (!file)
        return false;
    char block[8192];
    for (size_t got; (got = file->read(block, sizeof(block))) > 0;)
        content.append(block, got);
    return !file->error();
}

// Adds the certificates of the PEM `text` to `store`: how many were added.
int addPemCertificates(const std::string& text, X509_STORE* store) {
    BIO* memory = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (memory == nullptr)
        return 0;
    int added = 0;
    while (X509* certificate = PEM_read_bio_X509(memory, nullptr, nullptr, nullptr)) {
        added += X509_STORE_add_cert(store, certificate) == 1 ? 1 : 0;
        X509_free(certificate);
    }
    ERR_clear_error();  // the end of the text reads as an error
    BIO_free(memory);
    return added;
}

}  // namespace

struct TlsTrust::Context {
    SSL_CTX* ssl = nullptr;
    ~Context() { SSL_CTX_free(ssl); }
};

TlsTrust::TlsTrust() = default;
TlsTrust::~TlsTrust() = default;

std::string TlsTrust::load(const TlsOptions& options) {
    auto context = std::make_unique<Context>();
    context->ssl = SSL_CTX_new(TLS_client_method());
    if (context->ssl == nullptr || SSL_CTX_set_min_proto_version(context->ssl, TLS1_2_VERSION) != 1)
        return "cannot set up TLS: " + openSslError();
    SSL_CTX_set_verify(context->ssl, SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(context->ssl);
    if (host::addSystemTrust(store) != 0)
        return "cannot read the system's trusted certificates";
    if (!options.caFile.empty()) {
        std::string pem;
        if (!readSmallFile(options.caFile, pem))
            return "cannot read the CA file " + options.caFile;
        if (addPemCertificates(pem, store) == 0)
            return "no certificate in the CA file " + options.caFile;
    }
    context_ = std::move(context);
    return std::string();
}

struct TlsChannel::Session {
    Link link;
    SSL* ssl = nullptr;
    std::string failure;  // of the last transfer that failed under TLS
    ~Session() { SSL_free(ssl); }

    // Why the last call of `ssl` answering `result` failed: the link's own error
    // (a time-out, a reset), or kStreamTlsFailed with the words in `failure`.
    int failed(int result) {
        const int kind = SSL_get_error(ssl, result);
        if (link.error != 0) {
            ERR_clear_error();
            return link.error;
        }
        failure = kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                      ? "the connection ended inside a TLS record"
                      : openSslError();
        return kStreamTlsFailed;
    }
};

TlsChannel::TlsChannel(std::unique_ptr<Session> session) : session_(std::move(session)) {}
TlsChannel::~TlsChannel() = default;

std::unique_ptr<TlsChannel> TlsChannel::open(host::Socket socket, const std::string& serverName,
                                             const TlsTrust& trust, const StreamLimits& limits,
                                             std::string& failure) {
    auto session = std::make_unique<Session>();
    session->link = Link{socket, &limits, 0};
    BIO* bio = trust.context_ && linkMethod() ? BIO_new(linkMethod()) : nullptr;
    session->ssl = bio ? SSL_new(trust.context_->ssl) : nullptr;
    if (session->ssl == nullptr) {
        BIO_free(bio);
        failure = "cannot set up TLS: " + openSslError();
        return nullptr;
    }
    BIO_set_data(bio, &session->link);
    SSL_set_bio(session->ssl, bio, bio);
    // An address is checked against the certificate's addresses; a name is sent as SNI
    // and checked against its names.
    X509_VERIFY_PARAM* check = SSL_get0_param(session->ssl);
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool named = !host::parseIPv4(serverName.c_str()).has_value();
    const int set = named ? SSL_set_tlsext_host_name(session->ssl, serverName.c_str()) &
                                X509_VERIFY_PARAM_set1_host(check, serverName.c_str(), 0)
                          : X509_VERIFY_PARAM_set1_ip_asc(check, serverName.c_str());
    if (set != 1) {
        failure = "cannot check the name " + serverName + ": " + openSslError();
        return nullptr;
    }
    const int result = SSL_connect(session->ssl);
    if (result != 1) {
        const long verified = SSL_get_verify_result(session->ssl);
        const int error = session->failed(result);
        if (verified != X509_V_OK)
            failure = std::string("certificate: ") + X509_verify_cert_error_string(verified);
        else if (error == kStreamTlsFailed)
            failure = "handshake: " + session->failure;
        else
            failure = "handshake: " + describeStreamError(error);
        return nullptr;
    }
    return std::unique_ptr<TlsChannel>(new TlsChannel(std::move(session)));
}

long TlsChannel::receive(char* buffer, size_t size, const StreamLimits& limits, int& error) {
    session_->link = Link{session_->link.socket, &limits, 0};
    size_t received = 0;
    const int result = SSL_read_ex(session_->ssl, buffer, size, &received);
    if (result == 1)
        return static_cast<long>(received);
    if (SSL_get_error(session_->ssl, result) == SSL_ERROR_ZERO_RETURN)
        return 0;  // the server's TLS close: the true end
    error = session_->failed(result);
    return -1;
}

long TlsChannel::send(const char* data, size_t size, const StreamLimits& limits, int& error) {
    session_->link = Link{session_->link.socket, &limits, 0};
    size_t sent = 0;
    const int result = SSL_write_ex(session_->ssl, data, size, &sent);
    if (result == 1)
        return static_cast<long>(sent);
    error = session_->failed(result);
    return -1;
}

std::string TlsChannel::describe(int error) const {
    return error == kStreamTlsFailed ? "TLS: " + session_->failure : ByteChannel::describe(error);
}
