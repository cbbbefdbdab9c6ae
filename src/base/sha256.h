// SHA-256 digests as 64 lower-case hex digits, whole or streamed.
#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace zererir {

// The digest of no bytes at all.
inline constexpr std::string_view EMPTY_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A streaming SHA-256 through OpenSSL's EVP interface. Every failure of the library throws
// std::runtime_error.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `bytes` to the digested input.
  void update(std::string_view bytes);
  // The digest of everything so far as 64 lower-case hex digits; more bytes may follow.
  std::string hex() const;

 private:
  evp_md_ctx_st* _context;
};

// The digest of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace zererir
