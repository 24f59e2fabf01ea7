/*
 * Turns random draws into the values that fill a record. make_record picks a builder by collection
 * name, and the builders draw their fields through small helpers for text, blobs, references and
 * times. Those draws all come from the Rng the caller passes in, so an added, removed or reordered
 * draw changes everything drawn after it. repo_did is the exception: it seeds an Rng of its own
 * from the index and leaves the caller's untouched. Times are microseconds and are counted back
 * from the caller's now_us.
 */
#include "replay/content.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <vector>

#include "common/clock.h"

namespace kestrelix::tools {

namespace {

using std::string_view_literals::operator""sv;

// The weights are relative and add up to 2110, so likes get 960 of 2110, about 45 percent. A name
// added here without a branch in make_record gets the plain record with a subject account.
constexpr std::array kCollections{
    CollectionWeight{"app.example.feed.like", 960},
    CollectionWeight{"app.example.feed.post", 440},
    CollectionWeight{"app.example.graph.follow", 380},
    CollectionWeight{"app.example.feed.repost", 240},
    CollectionWeight{"app.example.actor.profile", 30},
    CollectionWeight{"app.example.graph.listitem", 20},
    CollectionWeight{"app.example.graph.block", 20},
    CollectionWeight{"com.example.game.score", 20},
};

// Holds views only, so the word arrays it refers to must have static storage, as the constants
// below do.
struct Language {
  std::string_view code;
  std::string_view separator;
  std::span<const std::string_view> words;
};

constexpr std::array kEnglish{
    "the"sv,    "a"sv,       "cat"sv,    "dog"sv,     "release"sv, "book"sv,    "thread"sv,
    "photo"sv,  "about"sv,   "music"sv,  "weather"sv, "walk"sv,    "coffee"sv,  "night"sv,
    "today"sv,  "week"sv,    "people"sv, "shipped"sv, "fixed"sv,   "bug"sv,     "love"sv,
    "thanks"sv, "reading"sv, "album"sv,  "game"sv,    "morning"sv, "finally"sv, "new"sv,
    "lol"sv,    "wow"sv,     "what"sv,   "when"sv,    "how"sv,     "think"sv,   "just"sv,
    "some"sv,   "more"sv,    "here"sv,   "there"sv,   "it's"sv,    "don't"sv,   "everyone"sv};
constexpr std::array kPortuguese{"dia"sv,   "você"sv, "ação"sv, "coração"sv, "obrigado"sv,
                                 "gente"sv, "está"sv, "que"sv,  "é"sv,       "muito"sv,
                                 "bom"sv,   "hoje"sv, "não"sv,  "saudade"sv};
constexpr std::array kSpanish{"hoy"sv, "mañana"sv, "gracias"sv, "niño"sv, "año"sv,  "¿qué"sv,
                              "muy"sv, "bien"sv,   "la"sv,      "el"sv,   "café"sv, "¡vamos!"sv};
// Japanese is written without spaces, so its separator is empty and the punctuation marks are
// listed as words of their own.
constexpr std::array kJapanese{"今日は"sv, "明日"sv,   "天気"sv,     "写真"sv,
                               "猫"sv,     "本当に"sv, "よろしく"sv, "ありがとう"sv,
                               "です"sv,   "ました"sv, "、"sv,       "。"sv};
constexpr std::array kGerman{"gut"sv,  "wirklich"sv, "schön"sv, "und"sv,    "das"sv,
                             "müde"sv, "heute"sv,    "danke"sv, "Straße"sv, "Grüße"sv};
constexpr std::array kKorean{"안녕하세요"sv, "좋아요"sv,     "오늘"sv, "날씨"sv,
                             "사진"sv,       "감사합니다"sv, "정말"sv};
// Repetition sets the share: four of the nine entries are English, and each other language has
// one.
constexpr std::array kLanguages{
    Language{"en", " ", kEnglish}, Language{"en", " ", kEnglish},    Language{"en", " ", kEnglish},
    Language{"en", " ", kEnglish}, Language{"pt", " ", kPortuguese}, Language{"es", " ", kSpanish},
    Language{"ja", "", kJapanese}, Language{"de", " ", kGerman},     Language{"ko", " ", kKorean},
};

// Emoji with variation selectors, skin tones, ZWJ sequences and flags.
constexpr std::array kEmoji{"😂"sv,
                            "🐈"sv,
                            "🧵"sv,
                            "🔥"sv,
                            "💯"sv,
                            "✨"sv,
                            "🥲"sv,
                            "🎉"sv,
                            "☕"sv,
                            "❤️"sv,
                            "🌧️"sv,
                            "👍🏽"sv,
                            "👨‍👩‍👧"sv,
                            "🏳️‍🌈"sv,
                            "🇧🇷"sv,
                            "🇯🇵"sv,
                            "🎮"sv};
// Text that needs escaping in JSON, or that looks like it might.
constexpr std::array kTricky{"\"quoted\""sv, "'ok'"sv, "\\back\\slash"sv,  "tab\there"sv,
                             "\n"sv,         "\n\n"sv, "“smart quotes”"sv, "«guillemets»"sv,
                             "‘single’"sv,   "a/b"sv,  "\u00a0nbsp"sv,     "zero\u200bwidth"sv};
constexpr std::array kTags{"music"sv, "books"sv, "photography"sv, "gamedev"sv,
                           "café"sv,  "日本"sv,  "news"sv,        "art"sv};
constexpr std::array kNames{"garden"sv, "photos"sv, "maria"sv, "victor"sv, "sora"sv,
                            "river"sv,  "pixel"sv,  "noor"sv,  "kenji"sv,  "lea"sv};
constexpr std::array kHosts{"example.net"sv, "example.org"sv, "example.com"sv, "social.example"sv,
                            "pds.example.net"sv};
constexpr std::array kMimeTypes{"image/jpeg"sv, "image/jpeg"sv, "image/png"sv, "image/webp"sv};

// Digits come before letters in ASCII, so comparing two strings of equal length written in this
// alphabet orders them like the numbers they encode. The alphabet in random_base32 starts with the
// letters and lacks this property.
constexpr char kBase32Sortable[] = "234567abcdefghijklmnopqrstuvwxyz";

// Relies on below(32) staying under 32, since index 32 is the array's terminating zero. An n of
// zero or less gives an empty string.
std::string random_base32(Rng& rng, int n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(kAlphabet[rng.below(32)]);
  return out;
}

// The range matches the one the frame builders in generator.cc draw their repositories from, so a
// mentioned or followed account can also turn up as the author of a commit. Change both together.
std::string random_did(Rng& rng) { return repo_did(rng.below(20000)); }

std::string handle(Rng& rng) {
  return fmt::format("{}{}.{}", rng.pick<std::string_view>(kNames), rng.below(10000),
                     rng.pick<std::string_view>(kHosts));
}

std::string url(Rng& rng) {
  return fmt::format("https://{}/{}?ref={}", rng.pick<std::string_view>(kHosts),
                     random_base32(rng, static_cast<int>(rng.between(4, 8))), rng.below(100));
}

// A time in the past, from seconds to a month before `now_us`.
std::int64_t earlier(Rng& rng, std::int64_t now_us) {
  // From 5 seconds to 30 days. The LL makes the whole product 64-bit: 30 days are
  // 2,592,000,000,000 microseconds, far more than an int holds.
  return now_us - rng.between(5'000'000, 30LL * 24 * 3600 * 1'000'000);
}

// createdAt as clients write it: mostly milliseconds, sometimes microseconds
// or a numeric offset.
std::string created_at(Rng& rng, std::int64_t now_us) {
  const std::int64_t t = now_us - rng.between(0, 4'000'000);
  std::string ms = rfc3339_ms(t);
  const std::uint64_t style = rng.below(20);
  // Two styles in twenty replace the final Z with the three microsecond digits and a new Z; a t
  // ending in 123456 contributes 456. This counts on the text ending in a one-character Z and on t
  // not being negative, as a minus sign would get among the digits.
  if (style < 2) return ms.substr(0, ms.size() - 1) + fmt::format("{:03}Z", t % 1000);
  // One style in twenty; the offset names the same instant as the Z it replaces.
  if (style == 2) return ms.substr(0, ms.size() - 1) + "+00:00";
  return ms;
}

// The link is made from random bytes, independently of the type and the size, and no blob content
// is produced to go with it.
Value blob(Rng& rng, std::int64_t min_size, std::int64_t max_size) {
  const Cid ref = make_cid(kCodecRaw, rng.bytes(32));
  return Value::map({{"$type", "blob"},
                     {"ref", Value::link(ref)},
                     {"mimeType", rng.pick<std::string_view>(kMimeTypes)},
                     {"size", rng.between(min_size, max_size)}});
}

// A reference to another record by URI (example://{did}/{collection}/{rkey})
// and text CID.
Value strong_ref(Rng& rng, std::string_view collection, std::int64_t now_us) {
  // The CID is not computed from any generated record, so following the reference leads nowhere.
  // It is stored as a string, while a blob's ref is a CBOR link.
  const Cid cid = make_cid(kCodecDagCbor, rng.bytes(48));
  return Value::map({{"uri", fmt::format("example://{}/{}/{}", random_did(rng), collection,
                                         tid(earlier(rng, now_us), rng.below(1024)))},
                     {"cid", cid_text(cid)}});
}

// The range is half open and counts bytes, not characters. After the text "é ", the tag "#news"
// gets byteStart 3 and byteEnd 8, because é takes two bytes in UTF-8.
Value facet(std::size_t start, std::size_t end, Value feature) {
  return Value::map({{"index", Value::map({{"byteStart", start}, {"byteEnd", end}})},
                     {"features", Value::array({std::move(feature)})}});
}

// The facets only make sense with this exact text. Callers that need plain text, such as titles
// and descriptions, take the text and drop the facets.
struct RichText {
  std::string text;
  std::vector<Value> facets;
};

// Words, emoji and tricky characters, with mentions, links and tags whose
// facets carry UTF-8 byte offsets into the text.
RichText rich_text(Rng& rng, const Language& lang, int min_tokens, int max_tokens) {
  RichText out;
  const auto tokens = rng.between(min_tokens, max_tokens);
  for (std::int64_t i = 0; i < tokens; ++i) {
    // The separator goes in before start is measured, so a facet's range never includes the space
    // in front of it. No token is empty, so an empty text means that this is the first one.
    if (!out.text.empty()) out.text += lang.separator;
    // One roll picks the token: 8 percent emoji, 4 tricky text, and 2 each for mentions, links and
    // tags. The remaining 82 percent are plain words.
    const std::uint64_t roll = rng.below(100);
    const std::size_t start = out.text.size();
    if (roll < 8) {
      out.text += rng.pick<std::string_view>(kEmoji);
    } else if (roll < 12) {
      out.text += rng.pick<std::string_view>(kTricky);
    } else if (roll < 14) {
      out.text += "@" + handle(rng);
      // The did is drawn separately from the handle in the text, so the two do not identify the
      // same account.
      out.facets.push_back(facet(
          start, out.text.size(),
          Value::map({{"$type", "app.example.richtext.facet#mention"}, {"did", random_did(rng)}})));
    } else if (roll < 16) {
      // Kept in a variable because the text and the facet's uri must hold the same link; a second
      // call would draw another one.
      const std::string link = url(rng);
      out.text += link;
      out.facets.push_back(
          facet(start, out.text.size(),
                Value::map({{"$type", "app.example.richtext.facet#link"}, {"uri", link}})));
    } else if (roll < 18) {
      const std::string_view tag = rng.pick<std::string_view>(kTags);
      out.text += "#";
      out.text += tag;
      out.facets.push_back(
          facet(start, out.text.size(),
                Value::map({{"$type", "app.example.richtext.facet#tag"}, {"tag", tag}})));
    } else {
      out.text += lang.words[rng.below(lang.words.size())];
    }
  }
  return out;
}

Value image_embed(Rng& rng, const Language& lang) {
  std::vector<Value> images;
  const auto n = rng.between(1, 4);
  for (std::int64_t i = 0; i < n; ++i) {
    // Half of the images have an empty alt text, and for those no text is drawn at all.
    const std::string alt = rng.chance(0.5) ? "" : rich_text(rng, lang, 1, 20).text;
    images.push_back(Value::map(
        {{"alt", alt},
         {"image", blob(rng, 20'000, 1'000'000)},
         {"aspectRatio",
          Value::map({{"width", rng.between(600, 2000)}, {"height", rng.between(400, 2000)}})}}));
  }
  return Value::map({{"$type", "app.example.embed.images"}, {"images", Value::array(images)}});
}

// The title has at least two tokens, while the description may have none and is then an empty
// string, not a missing field.
Value external_embed(Rng& rng, const Language& lang) {
  return Value::map(
      {{"$type", "app.example.embed.external"},
       {"external",
        Value::map(
            {{"uri", fmt::format("https://{}/articles/{}", rng.pick<std::string_view>(kHosts),
                                 random_base32(rng, static_cast<int>(rng.between(6, 20))))},
             {"title", rich_text(rng, lang, 2, 10).text},
             {"description", rich_text(rng, lang, 0, 16).text},
             {"thumb", blob(rng, 10'000, 600'000)}})}});
}

Value post(Rng& rng, std::int64_t now_us) {
  const Language& lang = rng.pick<Language>(kLanguages);
  // At least one token, so a post's text is never empty.
  RichText body = rich_text(rng, lang, 1, 45);
  std::vector<Value> langs{lang.code};
  if (rng.chance(0.1)) langs.push_back("en");
  std::vector<Value::Entry> fields{{"$type", "app.example.feed.post"},
                                   {"text", std::move(body.text)},
                                   {"langs", Value::array(std::move(langs))},
                                   {"createdAt", created_at(rng, now_us)}};
  // Moving body.text out above left body.facets intact, so it can still be tested and moved here.
  // A post without facets has no such field, rather than an empty array.
  if (!body.facets.empty()) fields.emplace_back("facets", Value::array(std::move(body.facets)));
  // One roll decides among exclusive embeds: 20 percent images, 10 an external page, 10 another
  // record, and 60 percent none.
  const std::uint64_t embed = rng.below(100);
  if (embed < 20) {
    fields.emplace_back("embed", image_embed(rng, lang));
  } else if (embed < 30) {
    fields.emplace_back("embed", external_embed(rng, lang));
  } else if (embed < 40) {
    fields.emplace_back("embed",
                        Value::map({{"$type", "app.example.embed.record"},
                                    {"record", strong_ref(rng, "app.example.feed.post", now_us)}}));
  }
  // Drawn apart from the embed, so a reply can carry one too.
  if (rng.chance(0.3)) {
    Value root = strong_ref(rng, "app.example.feed.post", now_us);
    // Half of the replies answer the first post of the thread directly, which makes parent and
    // root equal. The copy has to be taken here, before root is moved into the map below.
    Value parent = rng.chance(0.5) ? root : strong_ref(rng, "app.example.feed.post", now_us);
    fields.emplace_back("reply",
                        Value::map({{"root", std::move(root)}, {"parent", std::move(parent)}}));
  }
  return Value::map(std::move(fields));
}

// Avatar, banner and createdAt are drawn independently, so any combination of them can be missing.
// The description may be empty but is present in every profile.
Value profile(Rng& rng, std::int64_t now_us) {
  const Language& lang = rng.pick<Language>(kLanguages);
  std::vector<Value::Entry> fields{
      {"$type", "app.example.actor.profile"},
      {"displayName", fmt::format("{} {}", rng.pick<std::string_view>(kNames),
                                  rng.pick<std::string_view>(kEmoji))},
      {"description", rich_text(rng, lang, 0, 25).text}};
  if (rng.chance(0.7)) fields.emplace_back("avatar", blob(rng, 20'000, 900'000));
  if (rng.chance(0.4)) fields.emplace_back("banner", blob(rng, 50'000, 1'000'000));
  if (rng.chance(0.6)) fields.emplace_back("createdAt", created_at(rng, now_us));
  return Value::map(std::move(fields));
}

// Game scores exercise the number and byte edges: negative integers,
// integers above 2^32, now and then the CBOR extremes beyond signed 64 bits,
// booleans, null, byte strings and floats.
Value game_score(Rng& rng, std::int64_t now_us) {
  std::vector<Value> rounds;
  const auto n = rng.between(1, 6);
  for (std::int64_t i = 0; i < n; ++i) {
    rounds.push_back(Value::array({rng.between(0, 100), rng.between(-100, -1), rng.chance(0.5)}));
  }
  const std::vector<std::uint8_t> salt = rng.bytes(static_cast<std::size_t>(rng.between(1, 16)));
  // The score stays within a signed 32-bit integer, while bigCounter starts at 2^32, the first
  // value that no 32-bit integer holds. Its upper bound of 2^52 is still exact in a double.
  std::vector<Value::Entry> fields{{"$type", "com.example.game.score"},
                                   {"player", random_did(rng)},
                                   {"score", rng.between(0, 2'147'483'647)},
                                   {"bigCounter", rng.between(4'294'967'296LL, 1LL << 52)},
                                   {"rounds", Value::array(std::move(rounds))},
                                   {"won", rng.chance(0.5)},
                                   {"note", rng.chance(0.5) ? Value(nullptr) : Value("gg 🎮")},
                                   {"salt", Value::bytes(salt)},
                                   {"createdAt", created_at(rng, now_us)}};
  if (rng.chance(0.5)) {
    // Dividing by 1000 gives up to three decimals between -100 and 100: 12345 becomes 12.345. A
    // draw of 5000 becomes 5.0, a float with a whole value.
    fields.emplace_back("ratio", static_cast<double>(rng.between(-100000, 100000)) / 1000.0);
  }
  if (rng.chance(0.25)) {
    // CBOR stores a negative integer as -1 minus an unsigned 64-bit argument, so its range reaches
    // down to -2^64. Such values fit no signed 64-bit type, hence the calls to Value::negative.
    // 1e16 and -0.0 are floats with whole values; a reader that turns them into integers loses the
    // type, and for -0.0 the sign as well.
    fields.emplace_back(
        "limits", Value::array({std::numeric_limits<std::uint64_t>::max(),
                                Value::negative(std::numeric_limits<std::uint64_t>::max()),
                                std::numeric_limits<std::int64_t>::min(),
                                Value::negative(std::uint64_t{1} << 63), 1.5e-7, 1e16, -0.0}));
  }
  return Value::map(std::move(fields));
}

}  // namespace

// The span points to a constant with static storage, so it stays valid for the whole run.
std::span<const CollectionWeight> generated_collections() { return kCollections; }

// About 3 percent of the indexes give a did:web host. With ten names and a number below 1000 there
// are 10,000 such hosts, so two indexes can share one. Changing the seed constant changes the
// identifiers of the whole population.
std::string repo_did(std::uint64_t index) {
  Rng rng(mix_seed(0x6b657374726578ULL, index));
  if (rng.chance(0.03)) {
    return fmt::format("did:web:{}{}.example.com", rng.pick<std::string_view>(kNames),
                       rng.below(1000));
  }
  return "did:example:" + random_base32(rng, 24);
}

// The time sits above the clock id, so identifiers sort by time first and by clock id within the
// same microsecond. Clearing the top bit leaves 63 bits: 53 of time and 10 of clock id, where a
// clock_id of 1024 wraps to 0. For time 1 and clock id 5, v is 1029, or 1, 0, 5 in base 32, which
// gives "2222222222327".
std::string tid(std::int64_t time_us, std::uint32_t clock_id) {
  std::uint64_t v =
      (static_cast<std::uint64_t>(time_us) << 10 | (clock_id & 0x3ff)) & 0x7fffffffffffffffULL;
  std::string out(13, '2');
  // Fills from the right, five bits at a time. Thirteen digits could hold 65 bits, so the first
  // one carries just the top three and is one of 2 to 7, a or b.
  for (int i = 12; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kBase32Sortable[v & 31];
    v >>= 5;
  }
  return out;
}

// Never fails: a name that no branch knows gets the last form, with the name itself as its $type.
Value make_record(std::string_view collection, Rng& rng, std::int64_t now_us) {
  if (collection == "app.example.feed.post") return post(rng, now_us);
  if (collection == "app.example.actor.profile") return profile(rng, now_us);
  if (collection == "com.example.game.score") return game_score(rng, now_us);
  if (collection == "app.example.feed.like" || collection == "app.example.feed.repost") {
    return Value::map({{"$type", collection},
                       {"subject", strong_ref(rng, "app.example.feed.post", now_us)},
                       {"createdAt", created_at(rng, now_us)}});
  }
  if (collection == "app.example.graph.listitem") {
    return Value::map(
        {{"$type", collection},
         {"list", fmt::format("example://{}/app.example.graph.list/{}", random_did(rng),
                              tid(earlier(rng, now_us), rng.below(1024)))},
         {"subject", random_did(rng)},
         {"createdAt", created_at(rng, now_us)}});
  }
  // follows, blocks and any other collection: a subject account
  return Value::map({{"$type", collection},
                     {"subject", random_did(rng)},
                     {"createdAt", created_at(rng, now_us)}});
}

}  // namespace kestrelix::tools
