// A throwaway certificate authority for tests and the local simulator: a new CA key and
// certificate, and a server certificate for localhost, 127.0.0.1 and ::1 signed by it, written
// as PEM files into a directory. Clients trust it through SSL_CERT_FILE=<caFile>; nothing ever
// switches certificate verification off.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace dramlet::testing {

struct ThrowawayCa {
  std::string dir;       // the directory holding the files
  std::string caFile;    // ca.pem: the CA certificate
  std::string certFile;  // server.pem: the server certificate (localhost, 127.0.0.1, ::1)
  std::string keyFile;   // server.key: the server's private key
};

// Writes the files into `dir` (created if missing); an empty `dir` makes a new temporary one,
// removed with its files when the process exits.
// The server certificate also covers `extraNames` (DNS names).
Result<ThrowawayCa> MakeThrowawayCa(const std::string& dir = "",
                                    const std::vector<std::string>& extraNames = {});

// A server's own certificate, self-signed as `openssl req -x509` makes one, for `names` (DNS
// names): the same files in `dir` (a new temporary one when empty), with `caFile` naming the
// certificate itself, the one file a client needs to trust it.
Result<ThrowawayCa> MakeSelfSignedLeaf(const std::vector<std::string>& names,
                                       const std::string& dir = "");

}  // namespace dramlet::testing
