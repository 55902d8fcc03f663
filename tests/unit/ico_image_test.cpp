#include "core/ico_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

void putLe(Bytes& b, std::uint32_t v, int size) {
  for (int i = 0; i < size; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A 32-bit DIB as an ICO stores it: BITMAPINFOHEADER with the doubled height, then the
// rows bottom up as blue, green, red, alpha; pixel (x, y) is {x, y, 0x80, 0xFF - x}.
Bytes dib(int w, int h, int bits = 32, std::uint32_t compression = 0) {
  Bytes b;
  putLe(b, 40, 4);
  putLe(b, static_cast<std::uint32_t>(w), 4);
  putLe(b, static_cast<std::uint32_t>(2 * h), 4);
  putLe(b, 1, 2);
  putLe(b, static_cast<std::uint32_t>(bits), 2);
  putLe(b, compression, 4);
  b.resize(40, 0);
  for (int y = h - 1; y >= 0; --y)
    for (int x = 0; x < w; ++x)
      b.insert(b.end(),
               {std::uint8_t(0x80), std::uint8_t(y), std::uint8_t(x), std::uint8_t(0xFF - x)});
  return b;
}

Bytes ico(const std::vector<Bytes>& images, std::size_t cut = 0) {
  Bytes b;
  putLe(b, 0, 2);
  putLe(b, 1, 2);
  putLe(b, static_cast<std::uint32_t>(images.size()), 2);
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (const auto& image : images) {
    b.insert(b.end(), {0, 0, 0, 0});
    putLe(b, 1, 2);
    putLe(b, 32, 2);
    putLe(b, static_cast<std::uint32_t>(image.size()), 4);
    putLe(b, offset, 4);
    offset += static_cast<std::uint32_t>(image.size());
  }
  for (const auto& image : images) b.insert(b.end(), image.begin(), image.end());
  b.resize(b.size() - cut);
  return b;
}

TEST(IcoImage, ThirtyTwoBitImagesBecomeTopDownArgb) {
  const auto images = icoArgbImages(ico({dib(2, 3), dib(1, 1)}), 64);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].width, 2);
  EXPECT_EQ(images[0].height, 3);
  // Alpha first, then red, green, blue; the first row is the top one.
  EXPECT_EQ(images[0].argb, (Bytes{0xFF, 0, 0, 0x80, 0xFE, 1, 0, 0x80,  //
                                   0xFF, 0, 1, 0x80, 0xFE, 1, 1, 0x80,  //
                                   0xFF, 0, 2, 0x80, 0xFE, 1, 2, 0x80}));
  EXPECT_EQ(images[1].argb, (Bytes{0xFF, 0, 0, 0x80}));
}

TEST(IcoImage, WhatCannotBeShownIsPassedOver) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  png.resize(64, 0);
  struct Case {
    const char* what;
    Bytes file;
    std::size_t kept;
  } cases[] = {
      {"PNG image beside a bitmap", ico({png, dib(2, 2)}), 1},
      {"8-bit image", ico({dib(2, 2, 8)}), 0},
      {"compressed image", ico({dib(2, 2, 32, 3)}), 0},
      {"larger than asked", ico({dib(65, 1), dib(64, 1)}), 1},
      {"pixels cut off", ico({dib(4, 4)}, 1), 0},
      {"not an icon", Bytes{'G', 'I', 'F', '8', '9', 'a'}, 0},
      {"empty", Bytes{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(icoArgbImages(c.file, 64).size(), c.kept) << c.what;
}

}  // namespace
}  // namespace quorvel
