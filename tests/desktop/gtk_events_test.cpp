// The argument an event batch goes to the page in.

#include <gtest/gtest.h>

#include <string>

#include "desktop/gtk/gtk_events.h"

namespace ruzo::desktop {
namespace {

TEST(BatchArguments, TheBatchTextIsTheArgumentsStorage) {
  // A flood's batch: megabytes of text, each copy of which the allocator
  // has to find room for.
  std::string batch = "[";
  for (int i = 0; i < 40000; ++i) {
    if (i > 0) batch.push_back(',');
    batch.append(R"({"event":"companion-voice-tts-start","payload":{"text":")")
        .append(std::to_string(i))
        .append("\"}}");
  }
  batch.push_back(']');
  const std::string expected = batch;
  const char* storage = batch.data();

  GVariant* arguments = batch_arguments(std::move(batch));
  ASSERT_NE(arguments, nullptr);
  EXPECT_FALSE(g_variant_is_floating(arguments));
  ASSERT_TRUE(g_variant_is_of_type(arguments, G_VARIANT_TYPE_VARDICT));
  GVariant* text = g_variant_lookup_value(arguments, "batch", G_VARIANT_TYPE_STRING);
  ASSERT_NE(text, nullptr);
  gsize length = 0;
  const char* got = g_variant_get_string(text, &length);
  // The same bytes, not a copy of them, and the whole text.
  EXPECT_EQ(static_cast<const void*>(got), static_cast<const void*>(storage));
  ASSERT_EQ(length, expected.size());
  EXPECT_EQ(std::string(got, length), expected);
  g_variant_unref(text);
  g_variant_unref(arguments);
}

TEST(BatchArguments, ShortAndNonAsciiBatchesReadBackWhole) {
  // A short text lives inside the string object itself, which the move
  // carries over; the text must still read back whole.
  for (const std::string& batch :
       {std::string("[]"), std::string(R"([{"event":"e","payload":"Привет, 世界"}])")}) {
    GVariant* arguments = batch_arguments(batch);
    const char* got = nullptr;
    ASSERT_TRUE(g_variant_lookup(arguments, "batch", "&s", &got)) << batch;
    EXPECT_EQ(std::string(got), batch);
    g_variant_unref(arguments);
  }
}

}  // namespace
}  // namespace ruzo::desktop
