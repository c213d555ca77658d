/*
 * Deals readable ids by pairing a word from a shuffled copy of a fixed list with a number taken
 * from the clock. New asks NewWord for the word, and NewWord calls shuffle when the copy does not
 * exist yet or has run out. The copy, the generator and the seeded flag are shared between threads
 * under one mutex, while the clock is read outside it. No record of issued ids is kept, so two ids
 * differ only as far as their word or number differs.
 */
#include "frontend/uniquer.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"

namespace kavex::frontend {

namespace {
// Pointers to string literals, which live as long as the program. Both users take the bounds from
// the array itself, so a word can be added or dropped without touching the code below.
constexpr const char* kWords[] = {
    "black", "navy", "darkblue", "mediumblue", "blue", "darkgreen", "green", "teal", "darkcyan",
    "deepskyblue", "lime", "springgreen", "aqua", "cyan", "dodgerblue", "forestgreen", "seagreen",
    "limegreen", "turquoise", "royalblue", "steelblue", "indigo", "cadetblue", "dimgray", "dimgrey",
    "slateblue", "olivedrab", "slategray", "slategrey", "lawngreen", "chartreuse", "aquamarine", "maroon",
    "purple", "olive", "gray", "grey", "skyblue", "blueviolet", "darkred", "darkmagenta", "saddlebrown",
    "darkseagreen", "lightgreen", "mediumpurple", "darkviolet", "palegreen", "darkorchid", "yellowgreen",
    "sienna", "brown", "darkgray", "darkgrey", "lightblue", "greenyellow", "powderblue", "firebrick",
    "darkgoldenrod", "mediumorchid", "rosybrown", "darkkhaki", "silver", "indianred", "peru", "chocolate",
    "tan", "lightgray", "lightgrey", "thistle", "orchid", "goldenrod", "crimson", "gainsboro", "plum",
    "burlywood", "lightcyan", "lavender", "darksalmon", "violet", "lightcoral", "khaki", "aliceblue",
    "honeydew", "azure", "sandybrown", "wheat", "beige", "whitesmoke", "mintcream", "ghostwhite", "salmon",
    "antiquewhite", "linen", "oldlace", "red", "fuchsia", "magenta", "deeppink", "orangered", "tomato",
    "hotpink", "coral", "darkorange", "lightsalmon", "orange", "lightpink", "pink", "gold", "peachpuff",
    "navajowhite", "moccasin", "bisque", "mistyrose", "blanchedalmond", "papayawhip", "lavenderblush",
    "seashell", "cornsilk", "lemonchiffon", "floralwhite", "snow", "yellow", "lightyellow", "ivory",
    "afghanistan", "albania", "algeria", "america", "andorra", "angola", "antigua", "argentina", "armenia",
    "australia", "austria", "azerbaijan", "bahamas", "bahrain", "bangladesh", "barbados", "belarus",
    "belgium", "belize", "benin", "bhutan", "bissau", "bolivia", "bosnia", "botswana", "brazil", "british",
    "brunei", "bulgaria", "burkina", "burma", "burundi", "cambodia", "cameroon", "canada", "cape_verde",
    "chad", "chile", "china", "colombia", "comoros", "congo", "costa rica", "croatia", "cuba", "cyprus",
    "czech", "denmark", "djibouti", "dominica", "east_timor", "ecuador", "egypt", "el_salvador", "emirate",
    "england", "eritrea", "estonia", "ethiopia", "fiji", "finland", "france", "gabon", "gambia", "georgia",
    "germany", "ghana", "greece", "grenada", "grenadines", "guatemala", "guinea", "guyana", "haiti",
    "herzegovina", "holland", "honduras", "hungary", "iceland", "india", "indonesia", "iran", "iraq",
    "ireland", "israel", "italy", "ivory coast", "jamaica", "japan", "jordan", "kazakhstan", "kenya",
    "kiribati", "korea", "kosovo", "kuwait", "kyrgyzstan", "laos", "latvia", "lebanon", "lesotho", "liberia",
    "libya", "lithuania", "luxembourg", "macedonia", "madagascar", "malawi", "malaysia", "maldives", "mali",
    "malta", "marshall", "mauritania", "mauritius", "mexico", "micronesia", "moldova", "monaco", "mongolia",
    "montenegro", "morocco", "mozambique", "myanmar", "namibia", "nauru", "nepal", "netherlands",
    "new_zealand", "nicaragua", "niger", "nigeria", "norway", "oman", "pakistan", "palau", "panama", "papua",
    "paraguay", "peru", "philippines", "poland", "portugal", "qatar", "romania", "russia", "rwanda", "samoa",
    "san_marino", "sao_tome", "saudi_arabia", "scotland", "scottish", "senegal", "serbia", "seychelles",
    "sierra leone", "singapore", "slovakia", "slovenia", "solomon", "somalia", "south_africa", "south_sudan",
    "spain", "srilanka", "kitts", "lucia", "sudan", "suriname", "swaziland", "sweden", "switzerland",
    "syria", "taiwan", "tajikistan", "tanzania", "thailand", "tobago", "togo", "tonga", "trinidad",
    "tunisia", "turkey", "turkmenistan", "tuvalu", "uganda", "ukraine", "uk", "us", "uruguay", "usa",
    "uzbekistan", "vanuatu", "vatican", "venezuela", "vietnam", "wales", "welsh", "yemen", "zambia",
    "zimbabwe",
};
}  // namespace

// Hands out a view of the array, not a copy; it stays valid for the whole run and shows the stored
// order, whatever shuffle has done.
std::span<const char* const> UniquerWords() { return kWords; }

void Uniquer::shuffle() {
  // Seeded on the first call only. Later rounds carry on the same random sequence, so each refill
  // gets an order of its own.
  if (!seeded_) {
    random_.seed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    seeded_ = true;
  }
  // Replaces whatever the optional held with fresh std::string copies, which NewWord can then move
  // out without touching the list.
  source_.emplace(std::begin(kWords), std::end(kWords));
  std::shuffle(source_->begin(), source_->end(), random_);
}

std::string Uniquer::NewWord() {
  absl::MutexLock lock(&mu_);
  // The test for an absent copy must come first, because an empty optional may not be
  // dereferenced. After shuffle the copy holds the whole list, so back() below has an element to
  // return.
  if (!source_ || source_->empty()) shuffle();
  // Taking from the end costs no shifting of the other words. The moved-from string left behind is
  // dropped by pop_back.
  std::string word = std::move(source_->back());
  source_->pop_back();
  return word;
}

std::string Uniquer::New() {
  // NewWord takes and frees the mutex itself, so New must not hold it here.
  const std::string word = NewWord();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000000;
  // The last four digits of the nanosecond count, without padding: 123454711 gives 4711, and
  // 123450042 gives 42, as in teal_42.
  return base::Sprintf("%s_%d", word, nanos % 10000);
}

}  // namespace kavex::frontend
