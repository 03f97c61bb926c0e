/*
 * Cuts a command line into argument words without a shell: a scan of the whole line refuses
 * operators first, then one pass over the scalars builds the words, and a quote left open or a
 * line without words ends in an error.
 */
#include "split.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace pondrik {

Result<std::vector<std::string>> split_command(std::string_view line) {
  // Quotes are not honoured here on purpose: an operator the user meant for a
  // shell must never quietly become a literal argument.
  for (std::string_view op : {"|", ";", "&&"}) {
    if (line.find(op) != std::string_view::npos) {
      return fail(fmt::format(
          "`{}` needs a shell, and pondrik runs commands directly; split it into separate "
          "entries or wrap it in a script",
          op));
    }
  }

  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word: `a "" b` gives three words, the middle one empty, while a
  // run of white space adds none.
  bool started = false;
  char quote = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(line, pos);
    if (quote) {
      // Only the quote that opened closes: `"it's"` gives `it's`.
      if (c == static_cast<unsigned char>(quote)) {
        quote = 0;
      } else {
        word.append(line.substr(start, pos - start));
      }
    } else if (is_white_space(c)) {
      if (started) {
        words.push_back(std::move(word));
        word.clear();
        started = false;
      }
    } else if (c == '\'' || c == '"') {
      quote = static_cast<char>(c);
      started = true;
    } else {
      word.append(line.substr(start, pos - start));
      started = true;
    }
  }
  if (quote) return fail("unbalanced quote");
  if (started) words.push_back(std::move(word));
  if (words.empty()) return fail("the command is empty");
  return words;
}

}  // namespace pondrik
