/*
 * Wraps an OpenSSL digest context that the constructor allocates and the destructor frees. Calls
 * of update and hex may be mixed freely, since hex leaves the running state alone. sha256_hex does
 * the whole sequence for a single text.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace zererir {

Sha256::Sha256() : _context(EVP_MD_CTX_new()) {
  if (_context == nullptr || EVP_DigestInit_ex(_context, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here;
    // EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(_context);
    throw std::runtime_error("cannot initialise SHA-256");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(_context); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(_context, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::hex() const {
  // The digest is finalised on a copy, so the stream can go on.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), _context) != 1 ||
      EVP_DigestFinal_ex(copy.get(), digest.data(), &length) != 1)
    throw std::runtime_error("SHA-256 final failed");
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte goes first: 0xE3 becomes "e3".
    text += DIGITS[digest[i] >> 4];
    text += DIGITS[digest[i] & 0x0F];
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

}  // namespace zererir
