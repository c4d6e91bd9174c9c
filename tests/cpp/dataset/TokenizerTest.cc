/*
 * Checks how text becomes token ids, how encoders combine and explain those ids, and how both
 * kinds of object are saved and loaded. The hashing tokenizers are compared with ids computed here
 * from the expected pieces, so their tests pin the pieces and their order. The wordpiece tests run
 * on small vocabulary files that a fixture writes and removes. A loaded object has to give the
 * same ids as its source, whether it came from the archive tree or from the binary form, and cut
 * bytes have to raise an exception.
 */
#include <velmora/archive/Archive.h>
#include <velmora/dataset/tokenizers/TextEncoder.h>
#include <velmora/dataset/tokenizers/TextTokenizer.h>
#include <velmora/dataset/tokenizers/WordpieceTokenizer.h>
#include <velmora/hashing/MurmurHash.h>

#include <core/MessageCases.h>
#include <support/PointerStreams.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace velmora::dataset {
namespace {

using tovel::testing::expectMessages;
using Ids = std::vector<uint32_t>;

// Gives the id a hashing tokenizer is expected to assign to a piece. The seed has to be the one
// the tokenizers use, or no expected id in these tests would match.
uint32_t h(const std::string& s) {
  return hashing::MurmurHash(s.data(), static_cast<uint32_t>(s.size()), 341);
}

Ids hs(const std::vector<std::string>& pieces) {
  Ids ids;
  for (const auto& p : pieces) ids.push_back(h(p));
  return ids;
}

TEST(TextTokenizerTest, PiecesOfEachHashingTokenizer) {
  NaiveSplitTokenizer space;
  EXPECT_EQ(space.tokenize(" a  b "), space.tokenize("a b"));
  EXPECT_EQ(space.tokenize("a b"), hs({"a", "b"}));
  EXPECT_EQ(space.tokenize("a")[0], h("a"));
  EXPECT_TRUE(space.tokenize("").empty());
  EXPECT_TRUE(space.tokenize("   ").empty());
  // Repeated pieces are kept, one id for each occurrence; only empty pieces between or around
  // delimiters are dropped.
  EXPECT_EQ(space.tokenize("x x"), hs({"x", "x"}));
  NaiveSplitTokenizer comma(',');
  EXPECT_EQ(comma.tokenize("a,,b,"), hs({"a", "b"}));
  EXPECT_EQ(comma.tokenize("a b"), hs({"a b"}));

  WordPunctTokenizer punct;
  EXPECT_EQ(punct.tokenize("Hello, world!"), hs({"Hello", ",", "world", "!"}));
  EXPECT_NE(punct.tokenize("Hello"), punct.tokenize("hello"));
  EXPECT_EQ(punct.tokenize("[x]"), hs({"x", "]"}));
  // Each Greek letter becomes a piece of its own, while the é of "café" below stays inside its
  // word.
  EXPECT_EQ(punct.tokenize("λόγος"), hs({"λ", "ό", "γ", "ο", "ς"}));
  EXPECT_EQ(punct.tokenize("café au\tlait"), hs({"café", "au", "lait"}));
  // One malformed sequence empties the whole result: the valid "ok" before it is lost too.
  EXPECT_TRUE(punct.tokenize("ok \xC3").empty());       // cut UTF-8: nothing
  EXPECT_TRUE(punct.tokenize("\xED\xA0\x80").empty());  // a surrogate

  CharKGramTokenizer three(3);
  // A text of 5 characters has 5 - 3 + 1 = 3 windows. A text shorter than k, like "hi", is kept as
  // one piece, and spaces count as characters.
  EXPECT_EQ(three.tokenize("hello"), hs({"hel", "ell", "llo"}));
  EXPECT_EQ(three.tokenize("hi"), hs({"hi"}));
  EXPECT_TRUE(three.tokenize("").empty());
  EXPECT_EQ(CharKGramTokenizer(2).tokenize("ab cd"),
            hs({"ab", "b ", " c", "cd"}));
}

TEST(TextTokenizerTest, ResponsibleWordsAndErrors) {
  NaiveSplitTokenizer space;
  // An id cannot be turned back into text by itself, so the word is looked for among the pieces of
  // the given text. An id that none of them hashes to is an error, as the cases below show.
  EXPECT_EQ(space.getResponsibleWord("the cat", h("cat")), "cat");
  EXPECT_EQ(space.getResponsibleWord("cat cat", h("cat")), "cat");
  EXPECT_EQ(WordPunctTokenizer().getResponsibleWord("hi, you", h(",")), ",");
  EXPECT_EQ(CharKGramTokenizer(2).getResponsibleWord("abc", h("bc")), "bc");
  // A k of 0 raises nothing on construction. The error comes from the first use, even for an empty
  // text, which has no pieces to cut.
  CharKGramTokenizer zero(0);
  const std::string k_message =
      "Invalid parameter: k for Char-k grams must be greater than 0.";
  expectMessages<std::invalid_argument>({
      {[&] { space.getResponsibleWord("the cat", h("dog")); }, "Error in RCA."},
      {[&] { WordPunctTokenizer().getResponsibleWord("a", h("b")); },
       "Error in RCA."},
      {[&] { zero.tokenize(""); }, k_message},
      {[&] { zero.tokenize("abc"); }, k_message},
      {[&] { zero.getResponsibleWord("abc", 0); }, k_message},
      {[&] {
         auto map = ar::Map::make();
         map->set("type", ar::value<std::string>("bpe"));
         TextTokenizer::fromArchive(*map);
       },
       "Invalid tokenizer type 'bpe'."},
  });
}

TEST(TextEncoderTest, NGramsPairGramsAndExplanations) {
  // A single token is still paired with itself, so {0} gives the hash of (0, 0), the same value
  // the bigram of {0, 0} has on the next line.
  EXPECT_EQ(PairGramEncoder().encode({0}), (Ids{2654435769u}));
  EXPECT_EQ(NGramEncoder(2).encode({0, 0}), (Ids{0, 0, 2654435769u}));
  EXPECT_EQ(NGramEncoder(2).encode({1, 2, 3}),
            (Ids{1, 2, 3, 2654435834u, 2654435902u}));
  EXPECT_EQ(NGramEncoder(3).encode({1, 2, 3}), (Ids{1, 2, 3, 3449073472u}));
  for (uint32_t n : {0u, 1u, 4u}) {
    EXPECT_EQ(NGramEncoder(n).encode({1, 2, 3}), (Ids{1, 2, 3}));
  }
  // 5 tokens and the 3 trigrams (1, 2, 3), (2, 3, 4) and (3, 4, 5).
  EXPECT_EQ(NGramEncoder(3).encode({1, 2, 3, 4, 5}).size(), 8u);
  // The pairs come in the order (1, 1), (1, 2), (2, 2); the middle value equals the bigram (1, 2)
  // above. For 3 tokens this makes 3 * 4 / 2 = 6 pairs.
  EXPECT_EQ(PairGramEncoder().encode({1, 2}),
            (Ids{2654435835u, 2654435834u, 2654435897u}));
  EXPECT_TRUE(PairGramEncoder().encode({}).empty());
  EXPECT_EQ(PairGramEncoder().encode({1, 2, 3}).size(), 6u);

  // Feature 5 of 10 is traced back by taking each token modulo 10: 25 and 35 both give 5, and the
  // first one is returned. Feature 7 below matches none of the remainders 5, 3 and 5.
  EXPECT_EQ(NGramEncoder(1).explain({25, 13, 35}, 5, 10), 25u);
  expectMessages<std::invalid_argument>({
      {[] {
         NGramEncoder(1).explain({25, 13, 35}, 7, 10);
       },
       "Error in RCA"},
      {[] { NGramEncoder(2).explain({1}, 1, 10); },
       "Explanations are not supported for this type of encoding."},
      {[] { NGramEncoder(0).explain({1}, 1, 10); },
       "Explanations are not supported for this type of encoding."},
      {[] { PairGramEncoder().explain({1}, 1, 10); },
       "Explanations are not supported for this type of encoding. "},
      {[] { NGramEncoder(1).explain({1}, 0, 0); },
       "Cannot explain a feature of a block whose dimension is 0."},
      {[] {
         auto map = ar::Map::make();
         map->set("type", ar::value<std::string>("trigram"));
         TextEncoder::fromArchive(*map);
       },
       "Invalid encoder type 'trigram'."},
  });
}

// Gives each test two tokenizers over the same four-line vocabulary, one that lowers the text and
// one that keeps its case, and removes the files written through vocabFile afterwards.
class WordpieceTest : public ::testing::Test {
 protected:
  // ctest runs every test in its own process at once, so each process
  // writes its own files.
  std::string vocabFile(const std::string& name, const std::string& contents) {
    std::string path = ::testing::TempDir() + "velmora_" +
                       std::to_string(::getpid()) + "_" + name;
    // The temporary stream is closed at the end of this statement, so the contents are on disk
    // before a tokenizer opens the path.
    std::ofstream(path, std::ios::binary) << contents;
    _written.push_back(path);
    return path;
  }

  ~WordpieceTest() override {
    // A name used twice, as by the two members below, is listed twice; the second remove finds no
    // file and its result is ignored.
    for (const auto& path : _written) {
      std::remove(path.c_str());
    }
  }

  // Has to stay declared before the tokenizers: members are initialized in declaration order, and
  // their initializers call vocabFile, which appends to this list.
  std::vector<std::string> _written;

  WordpieceTokenizer lower{vocabFile("wp_vocab.txt", "the\ncat\n##s\n,\n"),
                           true};
  WordpieceTokenizer cased{vocabFile("wp_vocab.txt", "the\ncat\n##s\n,\n"),
                           false};
};

TEST_F(WordpieceTest, IdsPiecesAndDecoding) {
  // The file gives ids 0 to 3. It has neither [UNK] nor [MASK], so these are added behind it as 4
  // and 5.
  EXPECT_EQ(lower.unkId(), 4u);
  EXPECT_EQ(lower.maskId(), 5u);
  EXPECT_EQ(lower.size(), 6u);
  EXPECT_EQ(lower.tokenize("The cats,"), (Ids{0, 1, 2, 3}));
  EXPECT_EQ(cased.tokenize("The cats,"), (Ids{4, 1, 2, 3}));
  // A piece starting with ## is joined to the one before it without the marks, while other pieces
  // are set off by a space, the comma included.
  EXPECT_EQ(lower.decode({0, 1, 2, 3}), "the cats ,");
  EXPECT_EQ(lower.decode({2}), "s");
  EXPECT_EQ(lower.idToToken(2), "##s");
  // A wordpiece id names its own entry, so the text passed in plays no part.
  EXPECT_EQ(lower.getResponsibleWord("anything", 2), "s");
  // A word that cannot be matched from its start becomes one [UNK] as a whole, though its tail "s"
  // has an entry. In "cat s" the lone s is a word start, which "##s" does not match.
  EXPECT_EQ(lower.tokenize("dogs"), (Ids{4}));
  EXPECT_EQ(lower.tokenize("cat s"), (Ids{1, 4}));
  EXPECT_EQ(lower.id("dog"), 4u);
  EXPECT_EQ(lower.tokenize("\xFF"), Ids{});

  WordpieceTokenizer accents(vocabFile("wp_accents.txt", "cafe\n"), false);
  // Accents are removed even when case is kept. In the next check each of the two Chinese
  // characters is a word of its own and so gives its own [UNK], id 1.
  EXPECT_EQ(accents.tokenize("café"), (Ids{0}));
  EXPECT_EQ(accents.tokenize("caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87"),
            (Ids{0, 1, 1}));

  std::string word(200, 'a');
  WordpieceTokenizer long_words(vocabFile("wp_long.txt", word + "\n"), false);
  EXPECT_EQ(long_words.tokenize(word), (Ids{0}));
  // The vocabulary has no entry for the 201st letter, so the whole word is unknown.
  EXPECT_EQ(long_words.tokenize(word + "a"), (Ids{long_words.unkId()}));

  // Reading ends at the empty line: c and the [MASK] of the file are not taken, and both special
  // tokens are added instead.
  WordpieceTokenizer stops(vocabFile("wp_stop.txt", "a\nb\n\nc\n[MASK]\n"),
                           false);
  EXPECT_EQ(stops.size(), 4u);  // a, b, [UNK], [MASK]
  WordpieceTokenizer crlf(
      vocabFile("wp_crlf.txt", "[UNK]\r\n[MASK]\r\n\r\nx\r\n"), false);
  EXPECT_EQ(crlf.unkId(), 0u);
  EXPECT_EQ(crlf.maskId(), 1u);
  // A line holding just a carriage return does not end the list but takes id 2, so x gets 3. The
  // carriage returns are not part of the tokens, or x would not be found.
  EXPECT_EQ(crlf.id("x"), 3u);

  expectMessages<std::invalid_argument>({
      {[&] { lower.decode({6}); }, "Attempting to decode invalid token: 6."},
      {[&] { lower.idToToken(6); }, "Attempting to decode invalid token: 6."},
      {[&] {
         auto map = ar::Map::make();
         map->set("id_to_token", ar::value(std::vector<std::wstring>{L"a"}));
         map->set("to_lower", ar::value(true));
         WordpieceTokenizer tokenizer(*map);
       },
       "[WordpieceTokenizer] The vocabulary has no '[UNK]' token."},
  });
  EXPECT_THROW(WordpieceTokenizer("/no/such/vocab", true), std::runtime_error);

  // A list without [MASK] fails with std::out_of_range when maskId is asked for, unlike the
  // missing [UNK] above, which is an invalid argument.
  auto no_mask = ar::Map::make();
  no_mask->set("id_to_token", ar::value(std::vector<std::wstring>{L"[UNK]"}));
  no_mask->set("to_lower", ar::value(false));
  expectMessages<std::out_of_range>({
      {[&] { WordpieceTokenizer(*no_mask).maskId(); },
       "unordered_map::at: key not found"},
  });
}

// Every tokenizer and encoder comes back the same from its archive tree and
// from its binary pointer form.
TEST_F(WordpieceTest, SavedFormsRoundTrip) {
  std::vector<TextTokenizerPtr> tokenizers = {
      std::make_shared<NaiveSplitTokenizer>('|'),
      std::make_shared<WordPunctTokenizer>(),
      std::make_shared<CharKGramTokenizer>(3),
      std::make_shared<WordpieceTokenizer>(lower)};
  const std::string text = "The cats, a|b|c the café";
  for (const auto& tokenizer : tokenizers) {
    auto tree = TextTokenizer::fromArchive(*tokenizer->toArchive());
    EXPECT_EQ(tree->tokenize(text), tokenizer->tokenize(text));
    auto bytes = testing::writePointer(tokenizer);
    auto loaded = testing::readPointer<TextTokenizer>(bytes);
    // The static type is the base class; typeid on the object shows that the derived type was
    // restored.
    EXPECT_EQ(typeid(*loaded), typeid(*tokenizer));
    EXPECT_EQ(loaded->tokenize(text), tokenizer->tokenize(text));
    // Every proper prefix has to raise, the empty one included, so no field may be read as if it
    // were there.
    for (size_t cut = 0; cut < bytes.size(); cut++) {
      EXPECT_ANY_THROW(
          testing::readPointer<TextTokenizer>(bytes.substr(0, cut)));
    }
    for (size_t at = 0; at < bytes.size(); at++) {  // load or raise
      std::string damaged = bytes;
      damaged[at] = '\xFF';
      // The result is not checked, since a changed byte inside a token or a delimiter can still
      // give a loadable tokenizer. Anything thrown that is not a std::exception fails the test.
      try {
        testing::readPointer<TextTokenizer>(damaged);
      } catch (const std::exception&) {
      }
    }
  }
  auto wordpiece = std::dynamic_pointer_cast<WordpieceTokenizer>(
      TextTokenizer::fromArchive(*tokenizers[3]->toArchive()));
  EXPECT_EQ(wordpiece->unkId(), 4u);
  EXPECT_EQ(wordpiece->maskId(), 5u);

  // The payloads: one byte for the delimiter, none for word-punct.
  const std::string naive = testing::writePointer(tokenizers[0]);
  EXPECT_EQ(naive.back(), '|');
  const std::string punct = testing::writePointer(tokenizers[1]);
  const std::string name = "velmora::dataset::WordPunctTokenizer";
  EXPECT_EQ(punct.size() - punct.find(name) - name.size(), 4u);  // the id only

  auto k_map = ar::Map::make();
  k_map->set("type", ar::value<std::string>("char_k_gram"));
  // The value is stored with 64 bits and its low 32 bits are kept: 2^32 + 3 comes back as 3.
  k_map->set("k", ar::value<uint64_t>((uint64_t{1} << 32) + 3));
  auto k_tokenizer = std::dynamic_pointer_cast<CharKGramTokenizer>(
      TextTokenizer::fromArchive(*k_map));
  EXPECT_EQ(k_tokenizer->k(), 3u);

  std::vector<TextEncoderPtr> encoders = {std::make_shared<NGramEncoder>(3),
                                          std::make_shared<PairGramEncoder>()};
  const Ids tokens = {7, 8, 9, 10};
  for (const auto& encoder : encoders) {
    EXPECT_EQ(TextEncoder::fromArchive(*encoder->toArchive())->encode(tokens),
              encoder->encode(tokens));
    auto bytes = testing::writePointer(encoder);
    EXPECT_EQ(testing::readPointer<TextEncoder>(bytes)->encode(tokens),
              encoder->encode(tokens));
    for (size_t cut = 0; cut < bytes.size(); cut++) {
      EXPECT_ANY_THROW(testing::readPointer<TextEncoder>(bytes.substr(0, cut)));
    }
  }
  auto n_map = ar::Map::make();
  n_map->set("type", ar::value<std::string>("ngram"));
  n_map->set("n", ar::value<uint64_t>((uint64_t{1} << 32) + 2));
  EXPECT_EQ(
      std::dynamic_pointer_cast<NGramEncoder>(TextEncoder::fromArchive(*n_map))
          ->n(),
      2u);
}

TEST_F(WordpieceTest, BinaryLoaderRefusesIdsPastTheList) {
  auto bytes = testing::writePointer<TextTokenizer>(
      std::make_shared<WordpieceTokenizer>(lower));
  // The first entry's id sits just before the list count; make it huge.
  // Find it by rewriting every 8-byte id field that holds a small value is
  // brittle, so corrupt the list length instead: a shorter list leaves ids
  // past its end.
  const std::wstring last = L"[MASK]";
  // Takes wchar_t as 4 bytes wide, so the 6 characters make 24 bytes.
  std::string wide(reinterpret_cast<const char*>(last.data()), last.size() * 4);
  // The token also appears earlier, next to its id; the list is written later, so the last
  // occurrence is the one in the list.
  size_t list_mask = bytes.rfind(wide);
  ASSERT_NE(list_mask, std::string::npos);
  // Drop the list's last element ([MASK]) and lower its count by one.
  size_t element_start = list_mask - 8;
  // An element is an 8-byte length followed by its characters, and both are cut out.
  std::string shortened =
      bytes.substr(0, element_start) + bytes.substr(list_mask + wide.size());
  // The list count is 6 elements back; find it as the u64 6 before the list.
  uint64_t six = 6;
  std::string six_bytes(reinterpret_cast<const char*>(&six), 8);
  // Searching backwards meets the count first: the lengths left in the list are 3, 3, 3, 1 and 5,
  // none of which reads as 6.
  size_t count_at = shortened.rfind(six_bytes, element_start);
  ASSERT_NE(count_at, std::string::npos);
  uint64_t five = 5;
  shortened.replace(count_at, 8,
                    std::string(reinterpret_cast<const char*>(&five), 8));
  // [MASK] is still listed with id 5, but a list of 5 tokens ends at id 4.
  expectMessages<std::invalid_argument>({
      {[&] { testing::readPointer<TextTokenizer>(shortened); },
       "[WordpieceTokenizer] Token id 5 is past the vocabulary of 5 tokens."},
  });
}

}  // namespace
}  // namespace velmora::dataset
