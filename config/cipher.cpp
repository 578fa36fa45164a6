#include "config/cipher.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "build_keys.hpp"
#include "platform/files.hpp"

namespace agent::config {
namespace {

using platform::Fd;

constexpr std::size_t kChunk = 1024;
constexpr std::size_t kWriteBuffer = 4096;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

class Stream {
 public:
  explicit Stream(bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_CipherInit_ex(ctx_.get(), EVP_aes_128_cfb128(), nullptr, keys::kCipherKey.data(),
                      keys::kCipherKey.data(), encrypt ? 1 : 0);
  }
  // CFB is a stream mode: transforming chunk by chunk equals one pass.
  void Transform(const char* in, std::size_t n, char* out) {
    int len = 0;
    EVP_CipherUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(out), &len,
                     reinterpret_cast<const unsigned char*>(in), static_cast<int>(n));
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

// Output through a 4096-byte buffer. The first write error is kept (later
// writes are skipped) and reported at the end: a short output must not pass
// for a good one.
class BufferedOut {
 public:
  BufferedOut(int fd, const std::string& path) : fd_(fd), path_(path) {}
  void Write(const char* p, std::size_t n) {
    while (n > 0) {
      const std::size_t take = std::min(n, kWriteBuffer - used_);
      std::copy(p, p + take, buf_.data() + used_);
      used_ += take, p += take, n -= take;
      if (used_ == kWriteBuffer) Flush();
    }
  }
  void Flush() {
    if (!err_)
      err_ = platform::WriteAll(fd_, std::string_view(buf_.data(), used_)).WithContext(path_);
    used_ = 0;
  }
  const Error& Err() const { return err_; }

 private:
  int fd_;
  const std::string& path_;
  std::array<char, kWriteBuffer> buf_{};
  std::size_t used_ = 0;
  Error err_;
};

Fd openOut(const std::string& out) {
  return Fd(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
}

Error pump(int in, int out, const std::string& outPath, bool encrypt) {
  Stream s(encrypt);
  BufferedOut w(out, outPath);
  std::array<char, kChunk> src{};
  std::array<char, kChunk> dst{};
  for (;;) {
    std::size_t got = 0;
    while (got < kChunk) {
      const ssize_t n = ::read(in, src.data() + got, kChunk - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        w.Flush();
        return Error::FromErrno(errno, "read");
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > 0) {
      s.Transform(src.data(), got, dst.data());
      w.Write(dst.data(), got);
    }
    if (got < kChunk) {
      w.Flush();
      return w.Err();
    }
  }
}

Error cryptFile(const std::string& in, const std::string& out, bool encrypt, bool outputFirst) {
  Fd o, i;
  if (outputFirst) {
    o = openOut(out);
    if (!o) return Error::FromErrno(errno, "open " + out);
    i = Fd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    if (!i) return Error::FromErrno(errno, "open " + in);
  } else {
    i = Fd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    if (!i) return Error::FromErrno(errno, "open " + in);
    o = openOut(out);
    if (!o) return Error::FromErrno(errno, "open " + out);
  }
  if (auto err = pump(i.get(), o.get(), out, encrypt)) return err;
  if (::close(o.release()) != 0) return Error::FromErrno(errno, "close " + out);
  return {};
}

std::string cryptBytes(std::string_view in, bool encrypt) {
  std::string out(in.size(), '\0');
  Stream s(encrypt);
  if (!in.empty()) s.Transform(in.data(), in.size(), out.data());
  return out;
}

}  // namespace

Error EncryptFile(const std::string& in, const std::string& out) {
  return cryptFile(in, out, true, false);
}
Error DecryptFile(const std::string& in, const std::string& out) {
  return cryptFile(in, out, false, true);
}
Error DecryptFileInputFirst(const std::string& in, const std::string& out) {
  return cryptFile(in, out, false, false);
}
std::string EncryptBytes(std::string_view plain) { return cryptBytes(plain, true); }
std::string DecryptBytes(std::string_view cipher) { return cryptBytes(cipher, false); }

}  // namespace agent::config
