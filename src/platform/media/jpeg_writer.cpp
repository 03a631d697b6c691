/*
 * Compresses one BGRX picture in memory with TurboJPEG and hands the bytes to
 * base::writeFileAtomically. Encoder failures and a std::system_error from the write both surface
 * as MediaError.
 */
#include "platform/media/jpeg_writer.h"

#include <turbojpeg.h>

#include <string>
#include <string_view>
#include <system_error>

#include "base/atomic_file.h"
#include "platform/media/media_error.h"

namespace mirel::platform::media {

void writeJpeg(const std::uint8_t* bgrx, int width, int height, int stride, int quality,
               const std::filesystem::path& destination) {
  tjhandle handle = tjInitCompress();
  if (!handle) throw MediaError("Could not start the JPEG encoder");
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle, bgrx, width, stride, height, TJPF_BGRX, &jpeg, &size, TJSAMP_420, quality,
                             TJFLAG_ACCURATEDCT);
  // Copied before tjDestroy, since the message belongs to the handle.
  const std::string reason = rc == 0 ? std::string() : tjGetErrorStr2(handle);
  tjDestroy(handle);
  if (rc != 0) {
    tjFree(jpeg);
    throw MediaError("Could not encode " + destination.filename().string() + ": " + reason);
  }
  try {
    // The string_view only borrows the buffer TurboJPEG allocated, so tjFree has to wait until the
    // write has returned or thrown.
    base::writeFileAtomically(destination, std::string_view(reinterpret_cast<const char*>(jpeg), size));
  } catch (const std::system_error& e) {
    tjFree(jpeg);
    throw MediaError(e.what());
  }
  tjFree(jpeg);
}

}  // namespace mirel::platform::media
