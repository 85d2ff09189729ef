// Copies of a tunnel side's TLS context, one per thread, each in a library context of the thread's
// own, so that handshakes on different threads share no lock and no reference count.
#pragma once

#include <openssl/ssl.h>

#include <memory>

namespace vextrolan {

// A side's SSL_CTX and certificate pairs as one thread uses them (defined in thread_copies.cc).
struct ThreadCopy;
struct ThreadCopyFree {
    void operator()(ThreadCopy* copy) const;
};
using ThreadCopyPtr = std::unique_ptr<ThreadCopy, ThreadCopyFree>;

// Makes the calling thread's library context and fetches into it the algorithms every context
// uses (about 250 KiB per thread, kept), so that this fixed cost is paid when the thread starts
// rather than by its first connection; each context copied to the thread later adds about 14 KiB
// and its keys. Nothing when the library is set up to run other providers (no copies are made).
void prepareThreadLibrary();

// Puts the socket under the SSL, for reading and writing, through a socket BIO made in the calling
// thread's library context (its bookkeeping is then not shared with other threads either).
bool attachSocket(SSL* ssl, int fd);

}  // namespace vextrolan
