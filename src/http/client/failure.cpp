/*
 * Maps each kind of failed call to its wording and to two flags, kept in one constant table that
 * is read by position. ClientError takes its connect() and timeout() answers from these rows.
 */
#include "http/client/failure.hpp"

#include <array>

#include "common/table.hpp"

namespace corvanth::http {
namespace {

// The flags are unreachable, then timeout. Texts are not unique: ConnectTimeout and Timeout share
// one and differ only in unreachable, so callers must tell kinds apart by the enumerator.
// Gateway's text is empty.
constexpr std::array kRows{
    FailureRow{Failure::BadUrl, "URL using bad/illegal format or missing URL", false, false},
    FailureRow{Failure::UnsupportedScheme, "Unsupported protocol", false, false},
    FailureRow{Failure::ResolveHost, "Couldn't resolve host name", true, false},
    FailureRow{Failure::ResolveProxy, "Couldn't resolve proxy name", true, false},
    FailureRow{Failure::Connect, "Couldn't connect to server", true, false},
    FailureRow{Failure::CaCerts, "Problem with the SSL CA cert (path? access rights?)", true, false},
    FailureRow{Failure::PeerCertificate, "SSL peer certificate or SSH remote key was not OK", true, false},
    FailureRow{Failure::TlsConnect, "SSL connect error", true, false},
    FailureRow{Failure::RefusedAddress, "Refused redirect", true, false},
    FailureRow{Failure::RefusedRedirect, "Refused redirect", false, false},
    FailureRow{Failure::TooManyRedirects, "Number of redirects hit maximum amount", false, false},
    FailureRow{Failure::Send, "Failure when sending data to the peer", false, false},
    FailureRow{Failure::Receive, "Failure when receiving data from the peer", false, false},
    FailureRow{Failure::NothingReturned, "Server returned nothing (no headers, no data)", false, false},
    FailureRow{Failure::PartialFile, "Transferred a partial file", false, false},
    FailureRow{Failure::WeirdReply, "Weird server reply", false, false},
    FailureRow{Failure::ConnectTimeout, "Timeout was reached", true, true},
    FailureRow{Failure::Timeout, "Timeout was reached", false, true},
    FailureRow{Failure::ClientGone, "the client went away", false, false},
    FailureRow{Failure::Gateway, "", false, false},
};

// The lookup uses the enumerator's value as the index, so rows must follow the enum's order; a new
// enumerator needs its row at the same place.
static_assert(indexed_by(kRows, &FailureRow::failure));

}  // namespace

// The reference points into static storage and never expires. The index is not range-checked, so
// the value must be an enumerator that has a row.
const FailureRow& failure_row(Failure failure) { return kRows[static_cast<std::size_t>(failure)]; }

}  // namespace corvanth::http
