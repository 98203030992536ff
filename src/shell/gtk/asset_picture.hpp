#pragma once
// The asset protocol's pictures: a picture the page will decode whole is read once,
// judged on the bytes read and answered from exactly those bytes, so a file rewritten
// meanwhile is never sent unjudged. Those copies are what the program holds for the
// page's pictures, so they come out of one pool of bytes: a picture waits its turn for
// room before it is read, gives it back once the web view has taken its body (or
// dropped it), and is not read at all, or no further, once the page has dropped it.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>

#include "shell/byte_pool.hpp"
#include "shell/opened_file.hpp"
#include "shell/pace.hpp"

namespace shell::gtk {

// The bytes of pictures held for the page at once. Sized from what one screen shows:
// an album block of the artist and compilations views is at least 330 pixels tall (a
// 240-pixel cover with its label, its details and the block's margins), so even a
// 2160-pixel-tall screen shows seven of them, and the playing bar one more. Eight
// covers of 8 MiB, more than a 3000 × 3000 scan stored as a JPEG of high quality
// takes, come in one go; a page that asks for more (an artist of 50 albums) gets them
// in its order, a screenful at a time, and a single picture larger than the pool is
// still answered, alone.
inline constexpr std::uint64_t kPictureBytesInFlight = 64 * 1024 * 1024;

// The pace the pictures' bodies are handed to the web view at, all together. The web
// view reads a body 8 KiB at a time and posts each piece to its web process at once;
// what the web process has not taken yet waits in the program, and nothing tells how
// far it has got. Handed as fast as the web view reads them, 50 bodies of 32 MiB made
// the program hold 0.5 to 1.3 GB more (WebKitGTK 2.50 on a busy 8-core machine, the
// bodies' own bytes counted once); at 128 MB/s 26 MB more, at 64 MB/s 7 to 68 MB,
// while the web process took up to 200 MB/s. At this pace a screenful of covers of
// 2 MB is there in a quarter of a second; a cover under a run goes at once.
inline constexpr std::uint64_t kPictureBytesPerSecond = 64 * 1024 * 1024;
inline constexpr std::uint64_t kPictureRun = 256 * 1024;

// What the program spends on the pictures it answers from memory: the bytes it holds
// at once, and the pace it hands them to the web view at.
struct PictureBudget {
  std::shared_ptr<BytePool> room = std::make_shared<BytePool>(kPictureBytesInFlight);
  std::shared_ptr<Pace> pace = std::make_shared<Pace>(kPictureBytesPerSecond, kPictureRun);
};

// One picture the page asked for from its start.
struct PictureRequest {
  std::string origin;               // the page's, which the answer allows to read it
  WebKitURISchemeRequest* request;  // WebKit holds it for as long as the page wants it
  OpenedFile file;
  std::uint64_t length;  // to read from the start
  std::uint64_t size;    // the file's, at its open
  bool ranged;           // asked for as a range from the start to the end
  std::string type;
  std::string path;
};

// [main] Answers `asked` once the budget has room for its length: reads it on a
// worker, judges it and sends it from the bytes read, at the budget's pace, or
// refuses it.
void answer_picture(const PictureBudget& budget, PictureRequest asked);

}  // namespace shell::gtk
