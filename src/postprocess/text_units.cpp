/*
 * Prepares text for phrase matching by adding a blank at each end, and cuts text into words at
 * white space.
 */
#include "postprocess/text_units.h"

#include "core/text.h"

namespace quillorin::postprocess {

std::string pad_with_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += ' ';
  out += text;
  out += ' ';
  return out;
}

// The words are views into `text`, which must outlive them. White space at the ends or in a row
// yields no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // The value npos means that the scan is between words.
  std::size_t word_begin = std::string_view::npos;
  while (i < text.size()) {
    std::size_t at = i;
    const auto byte = static_cast<unsigned char>(text[i]);
    // ASCII (most of any dictation) is decided here; the rest asks ICU.
    bool space;
    if (byte < 0x80) {
      ++i;
      space = byte == ' ' || (byte >= '\t' && byte <= '\r');
    } else {
      space = core::is_white_space(core::next_scalar(text, i));
    }
    if (space) {
      if (word_begin != std::string_view::npos) words.push_back(text.substr(word_begin, at - word_begin));
      word_begin = std::string_view::npos;
    } else if (word_begin == std::string_view::npos) {
      word_begin = at;
    }
  }
  // A last word with no white space after it is still open here.
  if (word_begin != std::string_view::npos) words.push_back(text.substr(word_begin));
  return words;
}

}  // namespace quillorin::postprocess
