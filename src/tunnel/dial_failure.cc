/*
 * Sorts a failed dial's error kind into a counter label with one switch. Kinds without a case fall
 * to the default, so a newly added kind counts as other.
 */
#include "tunnel/dial_failure.h"

namespace vextrolan {

DialFailure dialFailureOf(const Error& error) {
    switch (error.kind) {
        case ErrorKind::kRefused: return DialFailure::kRefused;
        case ErrorKind::kTimedOut: return DialFailure::kTimeout;
        case ErrorKind::kNameLookup: return DialFailure::kLookup;
        case ErrorKind::kTlsSetup:
        case ErrorKind::kTlsHandshake:
        case ErrorKind::kCertificateVerification:
        case ErrorKind::kPinning: return DialFailure::kTls;
        default: return DialFailure::kOther;
    }
}

}  // namespace vextrolan
