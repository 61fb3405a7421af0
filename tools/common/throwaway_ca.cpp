/*
 * Makes P-256 keys and X.509 certificates in memory with OpenSSL and writes them out as PEM files.
 * Both public functions take the same path: prepareDir settles the directory, newKey and
 * newCertificate build the material, and writePem stores each file. The first step that fails
 * returns its Error, and files written before it stay where they are. The CA's private key is not
 * written out, so nothing more can be signed with it once MakeThrowawayCa returns. The state kept
 * between calls is the list of temporary directories in removeAtExit, guarded by a mutex.
 */
#include "common/throwaway_ca.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dramlet::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
// Freeing a BIO from writePem also closes its FILE, because it is created with BIO_CLOSE.
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Both values are offsets from the moment of creation, so the window is 25 hours wide: a
// certificate made at 12:00 is valid from 11:00 until 12:00 the next day.
constexpr long kBackdateSeconds = 60 * 60;       // tolerate clocks slightly behind
constexpr long kLifetimeSeconds = 24 * 60 * 60;  // a day is longer than any test run

// The last OpenSSL error queued on this thread, emptying the queue.
std::string opensslError(const std::string& what) {
  // ERR_get_error takes the oldest queued entry, usually the one nearest the cause. The rest are
  // dropped below so that they cannot turn up in a later, unrelated message.
  unsigned long code = ERR_get_error();
  std::string text = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

Result<PkeyPtr> newKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Error(opensslError("cannot generate an EC key"));
  return key;
}

// Sets one v3 extension given in openssl's config syntax ("critical,CA:TRUE").
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // ctx starts uninitialised; this nulls its config database, since the values come as plain
  // strings and not from a config file.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy (-1 appends it), so ext is still ours to free whether or not this
  // succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The value is borrowed: a string built at run time must outlive the newCertificate call.
struct Extension {
  int nid;
  const char* value;
};

// A certificate for `key` named `commonName`, signed by `issuerKey` on behalf of `issuer`
// (itself when null: a self-signed certificate).
Result<X509Ptr> newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer,
                               EVP_PKEY* issuerKey, const std::vector<Extension>& extensions) {
  X509Ptr cert(X509_new());
  if (!cert) return Error(opensslError("cannot allocate a certificate"));
  X509* c = cert.get();
  if (X509_set_version(c, X509_VERSION_3) != 1) {
    return Error(opensslError("cannot set the certificate version"));
  }

  // A random positive 127-bit serial: each run's certificates differ, as RFC 5280 4.1.2.2 asks
  // of one issuer.
  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) {
    return Error(opensslError("cannot draw a serial number"));
  }
  // BN_bin2bn reads big-endian, so the first byte holds the top bit: 0xff becomes 0x7f, which
  // keeps the number below 2^127.
  serialBytes[0] &= 0x7f;
  BIGNUM* serial = BN_bin2bn(serialBytes, sizeof serialBytes, nullptr);
  // Writes into the certificate's own serial field. BN_free accepts null, so one call serves both
  // outcomes before the check.
  bool serialOk = serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(c));
  BN_free(serial);
  if (!serialOk) return Error(opensslError("cannot set the serial number"));

  if (X509_gmtime_adj(X509_getm_notBefore(c), -kBackdateSeconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(c), kLifetimeSeconds) == nullptr) {
    return Error(opensslError("cannot set the validity period"));
  }

  // This pointer belongs to the certificate, so adding an entry edits the subject in place and
  // nothing has to be set back or freed.
  X509_NAME* name = X509_get_subject_name(c);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                 0) != 1) {
    return Error(opensslError("cannot set the subject name"));
  }
  // When self-signed, the issuer name is read from this same certificate, so the subject must
  // already be filled in.
  X509* signer = issuer != nullptr ? issuer : c;
  if (X509_set_issuer_name(c, X509_get_subject_name(signer)) != 1 || X509_set_pubkey(c, key) != 1) {
    return Error(opensslError("cannot set the issuer or public key"));
  }

  // Extensions come after the public key because the "hash" key identifier is computed from it.
  // "keyid:always" copies the signer's subject key identifier, so the signer must already carry
  // one.
  for (const Extension& e : extensions) {
    if (!addExtension(c, signer, e.nid, e.value)) {
      return Error(opensslError(std::string("cannot add the extension ") + OBJ_nid2sn(e.nid)));
    }
  }
  // Signing comes last, as the signature covers everything set above. X509_sign returns the
  // signature's size, so failure is 0 and success is not 1.
  if (X509_sign(c, issuerKey, EVP_sha256()) == 0) {
    return Error(opensslError("cannot sign the certificate"));
  }
  return cert;
}

// `write` gets the open BIO and must return 1 on success, as the PEM_write_bio functions do.
template <typename WriteFn>
Status writePem(const std::string& path, mode_t mode, WriteFn write) {
  // Created with its final mode, so a private key is never readable by others, even briefly.
  std::FILE* f = nullptr;
  {
    // open applies the mode only to a new file, and after the umask: with umask 077, 0644 would
    // come out as 0600. Hence the fchmod, made before any content is written.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Error("cannot create " + path + ": " + std::strerror(errno));
    ::fchmod(fd, mode);
    f = ::fdopen(fd, "w");
    if (f == nullptr) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error("cannot open " + path + ": " + std::strerror(err));
    }
  }
  // From here the BIO owns f and closes it; only if its creation fails must f be closed by hand.
  BioPtr bio(BIO_new_fp(f, BIO_CLOSE));
  if (!bio) {
    std::fclose(f);
    return Error(opensslError("cannot open " + path));
  }
  // The flush brings out errors of buffered writes here, where they can still be reported; the
  // close in the BIO's deleter reports nothing.
  if (write(bio.get()) != 1 || BIO_flush(bio.get()) != 1) {
    return Error(opensslError("cannot write " + path));
  }
  return Ok();
}

// Directories made here for a caller that named none: removed when the process exits, so
// that tests and tools leave nothing behind in the temporary directory.
void removeAtExit(const std::string& dir) {
  static std::mutex mu;
  static std::vector<std::string> dirs;
  const std::lock_guard lock(mu);
  // One handler serves all directories: it is registered with the first and reads the list when it
  // runs. The statics are constructed before the registration, so they are destroyed only after
  // the handler has run. Ending by a signal or _exit skips it.
  if (dirs.empty()) {
    std::atexit([] {
      const std::lock_guard lock(mu);
      // Takes file system errors as a code, since an exception leaving an atexit handler would
      // terminate the process.
      std::error_code ignored;
      for (const std::string& d : dirs) std::filesystem::remove_all(d, ignored);
    });
  }
  dirs.push_back(dir);
}

Result<std::string> prepareDir(const std::string& dir) {
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dramlet-ca-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy;
    // afterwards buf holds the real name while pattern still serves the error message.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      return Error("cannot create a directory from " + pattern + ": " + std::strerror(errno));
    }
    removeAtExit(buf.data());
    return std::string(buf.data());
  }
  // Only the last path component is created, so a missing parent is an error. A directory named by
  // the caller is not registered for removal.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error("cannot create " + dir + ": " + std::strerror(errno));
  }
  struct stat st;
  // EEXIST is also what mkdir gives for a regular file, so the type is checked here; stat follows
  // a symbolic link to a directory.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("not a directory: " + dir);
  }
  return dir;
}

}  // namespace

Result<ThrowawayCa> MakeThrowawayCa(const std::string& dir,
                                    const std::vector<std::string>& extraNames) {
  Result<std::string> where = prepareDir(dir);
  if (!where) return std::move(where).error();

  Result<PkeyPtr> caKey = newKey();
  if (!caKey) return std::move(caKey).error();
  Result<X509Ptr> caCert =
      newCertificate(caKey->get(), "Dramlet throwaway CA", nullptr, caKey->get(),
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  if (!caCert) return std::move(caCert).error();

  Result<PkeyPtr> serverKey = newKey();
  if (!serverKey) return std::move(serverKey).error();
  // The last entry is the prefix "IP:" followed by the address ::1. An extra name a.test appends
  // ",DNS:a.test"; a comma inside a name would start a new entry.
  std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const std::string& name : extraNames) names += ",DNS:" + name;
  Result<X509Ptr> serverCert =
      newCertificate(serverKey->get(), "localhost", caCert->get(), caKey->get(),
                     {{NID_basic_constraints, "critical,CA:FALSE"},
                      {NID_key_usage, "critical,digitalSignature"},
                      {NID_ext_key_usage, "serverAuth"},
                      {NID_subject_alt_name, names.c_str()},
                      {NID_subject_key_identifier, "hash"},
                      {NID_authority_key_identifier, "keyid:always"}});
  if (!serverCert) return std::move(serverCert).error();

  ThrowawayCa ca{*where, *where + "/ca.pem", *where + "/server.pem", *where + "/server.key"};
  // Plain pointers for the lambdas; the Results above keep ownership until the function returns.
  X509* caX = caCert->get();
  X509* serverX = serverCert->get();
  EVP_PKEY* serverPkey = serverKey->get();
  if (Status s = writePem(ca.caFile, 0644, [&](BIO* b) { return PEM_write_bio_X509(b, caX); });
      !s) {
    return std::move(s).error();
  }
  if (Status s =
          writePem(ca.certFile, 0644, [&](BIO* b) { return PEM_write_bio_X509(b, serverX); });
      !s) {
    return std::move(s).error();
  }
  if (Status s = writePem(ca.keyFile, 0600,
                          [&](BIO* b) {
                            // The null cipher writes the key unencrypted, so a server can load it
                            // without a passphrase; the 0600 mode restricts who reads it.
                            return PEM_write_bio_PrivateKey(b, serverPkey, nullptr, nullptr, 0,
                                                            nullptr, nullptr);
                          });
      !s) {
    return std::move(s).error();
  }
  return ca;
}

Result<ThrowawayCa> MakeSelfSignedLeaf(const std::vector<std::string>& names,
                                       const std::string& dir) {
  Result<std::string> where = prepareDir(dir);
  if (!where) return std::move(where).error();
  Result<PkeyPtr> key = newKey();
  if (!key) return std::move(key).error();
  std::string altNames;
  // The names a.test and b.test give "DNS:a.test,DNS:b.test".
  for (const std::string& name : names) altNames += (altNames.empty() ? "DNS:" : ",DNS:") + name;
  const std::string commonName = names.empty() ? "leaf" : names.front();
  Result<X509Ptr> cert = newCertificate(key->get(), commonName.c_str(), nullptr, key->get(),
                                        {{NID_basic_constraints, "critical,CA:FALSE"},
                                         {NID_key_usage, "critical,digitalSignature"},
                                         {NID_ext_key_usage, "serverAuth"},
                                         {NID_subject_alt_name, altNames.c_str()},
                                         {NID_subject_key_identifier, "hash"}});
  if (!cert) return std::move(cert).error();
  // caFile and certFile are the same path, so two files are written below, not three.
  ThrowawayCa leaf{*where, *where + "/server.pem", *where + "/server.pem", *where + "/server.key"};
  X509* x = cert->get();
  EVP_PKEY* pkey = key->get();
  if (Status s = writePem(leaf.certFile, 0644, [&](BIO* b) { return PEM_write_bio_X509(b, x); });
      !s) {
    return std::move(s).error();
  }
  if (Status s = writePem(leaf.keyFile, 0600,
                          [&](BIO* b) {
                            return PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr,
                                                            nullptr);
                          });
      !s) {
    return std::move(s).error();
  }
  return leaf;
}

}  // namespace dramlet::testing
