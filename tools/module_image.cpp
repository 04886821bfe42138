/*
 * Hashes a file with OpenSSL's SHA-256 and pairs the hex digest with a label and a path. Both
 * ModuleImage builders drop the hash's error text, so an unreadable file shows up as an empty
 * digest and does not stop the run.
 */
#include "tools/module_image.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tool {

std::string Sha256OfFile(const std::string& path, std::string* error) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return "";
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    *error = "SHA-256 is not available";
    return "";
  }
  unsigned char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0) {
    EVP_DigestUpdate(context.get(), buffer, got);
  }
  // fread returns 0 at the end of the file and on a read error alike; without this test a partly
  // read file would get a plausible digest.
  if (std::ferror(file.get())) {
    *error = "reading " + path + " failed";
    return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

ModuleImage SimulatorModuleImage() {
  // Hashed once per process: a matrix boots thousands of times.
  static const ModuleImage image = [] {
    ModuleImage found{"host build in tpmpei-run", "/proc/self/exe", ""};
    // readlink adds no terminating NUL, so the path is built from the returned length. If it
    // fails, path keeps "/proc/self/exe".
    char target[4096];
    const ssize_t length = readlink("/proc/self/exe", target, sizeof(target) - 1);
    if (length > 0) found.path.assign(target, static_cast<size_t>(length));
    std::string ignored;
    // Hashing through the link reads the running executable even if its file was renamed or
    // replaced since it started.
    found.sha256 = Sha256OfFile("/proc/self/exe", &ignored);
    return found;
  }();
  return image;
}

ModuleImage FlashModuleImage(const std::string& flash_path) {
  std::string ignored;
  return {"flash image", flash_path, Sha256OfFile(flash_path, &ignored)};
}

}  // namespace tool
