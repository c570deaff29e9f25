// The stores as the start-up builds them, where they share what bounds the whole server.
#include "cmd/varnestra-api/stores.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/image/encode.h"
#include "base/timeutil/clock.h"

namespace {

const base::Context kBackground = base::Context::Background();

// A PNG whose header reads but whose data stream is cut short: its full decode fails, so a store
// that answers "invalid" has decoded, and one that answers with its context's end has waited for
// a decode slot.
std::string CutPng() {
  base::Result<std::string> png = base::image::EncodePng(
      {.width = 64, .height = 64, .channels = 1, .row = [](std::uint32_t y, auto row) {
         for (std::size_t x = 0; x < row.size(); ++x)
           row[x] = static_cast<std::uint8_t>(x * y * 31);
       }});
  EXPECT_TRUE(png);
  std::string cut = png.value_or("");
  cut.resize(cut.size() / 2);
  return cut;
}

TEST(Stores, ItemPhotosAndPrintAssetsDecodeThroughOneGate) {
  Resources res;
  base::Result<printdesign::builtInDefaultRegistry> presets = printdesign::LoadBuiltInDefaults();
  ASSERT_TRUE(presets) << presets.error().Message();
  res.print_presets =
      std::make_shared<const printdesign::builtInDefaultRegistry>(std::move(*presets));
  res.clock = base::timeutil::FixedClock(base::Time::FromUnixSeconds(1'700'000'000));
  const Stores s = BuildStores(res, Configuration{});
  ASSERT_NE(s.image_decodes, nullptr);

  const std::string cut = CutPng();
  const printlayout::Bytes bytes(cut.begin(), cut.end());
  const base::uuid::Uuid actor = base::uuid::NewV4();
  const base::uuid::Uuid id = base::uuid::NewV4();
  auto [ended, end] = base::WithCancel(kBackground);
  end();
  const auto photo = [&] {
    return s.items->UpsertItemPhoto(ended, id, actor, 1, base::encoding::ByteView(cut),
                                    res.clock());
  };
  const auto asset = [&] {
    return s.print_layouts->PutImageAsset(ended, actor, id, "Logo", bytes);
  };

  // With every slot of the start-up's gate taken, neither store starts a decode.
  std::vector<base::Slots::Slot> held;
  for (int i = 0; i < base::image::kMaxConcurrentDecodes; ++i) {
    base::Result<base::Slots::Slot> slot = s.image_decodes->Acquire(kBackground);
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_TRUE(base::Is(photo().error(), base::kCanceled)) << photo().error().Message();
  EXPECT_TRUE(base::Is(asset().error(), base::kCanceled)) << asset().error().Message();

  // With one free, each decodes and refuses the image.
  held.pop_back();
  EXPECT_TRUE(base::Is(photo().error(), items::ErrInvalidItemPhoto)) << photo().error().Message();
  EXPECT_TRUE(base::Is(asset().error(), printlayout::ErrInvalidInput)) << asset().error().Message();
}

}  // namespace
