/*
 * Builds the sentences that tell a viewer how a recording is being served and why.
 * DescribeHandling chooses the sentence from the facts, and the helpers supply its parts: what
 * passes through, what the browser cannot play and how the audio changes. It decides nothing
 * itself: the conversion must be the one ChooseConversion gives for the same codecs and playable
 * set, or the reason in the text would not match.
 */
#include "segment/handling.h"

#include <algorithm>
#include <vector>

namespace vz::tool {
namespace {

std::string Join(const std::vector<std::string> &items, const std::string &last_word) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    // The last word stands before the final item and commas elsewhere: three items with "or" read
    // "a, b or c".
    if (i > 0) text += i + 1 == items.size() ? " " + last_word + " " : ", ";
    text += items[i];
  }
  return text;
}

// "MPEG-2" of "MPEG-2 video": the codec without its kind.
std::string Bare(const std::string &name) {
  const std::string words = CodecWords(name);
  const size_t space = words.rfind(' ');
  // "AC-3 audio" becomes "AC-3", while "MPEG audio (MP2)" ends in neither word and stays whole.
  return words.compare(space + 1, std::string::npos, "video") == 0 ||
                 words.compare(space + 1, std::string::npos, "audio") == 0
             ? words.substr(0, space)
             : words;
}

std::vector<std::string> Unplayable(const HandlingFacts &facts) {
  std::vector<std::string> words;
  if (!facts.codecs.video.empty() && facts.playable.count(facts.codecs.video) == 0) {
    words.push_back(CodecWords(facts.codecs.video));
  }
  for (const std::string &audio : facts.codecs.audio) {
    const std::string said = CodecWords(audio);
    // Compared in words, so two AC-3 tracks are named once.
    if (facts.playable.count(audio) == 0 &&
        std::find(words.begin(), words.end(), said) == words.end()) {
      words.push_back(said);
    }
  }
  return words;
}

// "the audio from AC-3 to AAC"; empty without audio.
std::string AudioChange(const ProgramCodecs &codecs) {
  std::vector<std::string> from;
  for (const std::string &audio : codecs.audio) {
    const std::string bare = Bare(audio);
    // AAC is no change worth naming: AC-3 beside AAC reads "the audio from AC-3 to AAC".
    if (audio != "aac" && std::find(from.begin(), from.end(), bare) == from.end()) {
      from.push_back(bare);
    }
  }
  if (codecs.audio.empty()) return {};
  // There is audio, but all of it is AAC already; it is still encoded anew.
  if (from.empty()) return "the audio re-encoded as AAC";
  return "the audio from " + Join(from, "and") + " to AAC";
}

std::string Passing(const HandlingFacts &facts) {
  // Left without a full stop, as each caller adds its own reason.
  return "Passing the recording through: serve sends the program's own " +
         Join(CodecsInWords(facts.codecs), "and") + " as recorded, cut into segments";
}

}  // namespace

std::string DescribeHandling(const HandlingFacts &facts) {
  const std::vector<std::string> unplayable = Unplayable(facts);
  // Comes before the conversion is looked at: without a transcoder everything passes through,
  // whatever was chosen, and the note on recovery points would not apply either.
  if (!facts.cannot_transcode.empty()) {
    return Passing(facts) +
           (unplayable.empty() ? ""
                               : ", though this browser cannot play " + Join(unplayable, "or")) +
           ": " + facts.cannot_transcode + ".";
  }
  std::string text;
  switch (facts.conversion) {
    case Conversion::kNone:
      text = Passing(facts) + ", and this browser decodes them.";
      break;
    case Conversion::kAudio:
      // This case implies playable video, so the list of unplayable codecs holds audio alone.
      text =
          "Transcoding " + AudioChange(facts.codecs) + ", the " + CodecWords(facts.codecs.video) +
          " passed through as recorded: this browser cannot play " + Join(unplayable, "or") + ".";
      break;
    case Conversion::kAll: {
      const std::string audio = AudioChange(facts.codecs);
      text = "Transcoding the video from " + Bare(facts.codecs.video) + " to H.264" +
             (audio.empty() ? "" : " and " + audio) + ": this browser cannot play " +
             Join(unplayable, "or") + ".";
      break;
    }
  }
  // Under kAll the video goes to H.264 in every segment, so the note would add nothing.
  if (facts.recovery_points && facts.conversion != Conversion::kAll) {
    text +=
        " Segments holding recovery points of open-GOP H.264 are transcoded to H.264: after a "
        "seek to one, this browser's decoder fails on the pictures that follow it.";
  }
  return text;
}

}  // namespace vz::tool
