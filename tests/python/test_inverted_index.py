import pickle
import re
import struct

import numpy as np
import pytest

from _velmora import search
from test_damaged_inputs import children

InvertedIndex = search.InvertedIndex


def _plain(**settings):
    return InvertedIndex(stem=False, **settings)


def test_signatures_and_defaults():
    assert search.__doc__ is None
    init_doc = InvertedIndex.__init__.__doc__
    assert ("max_docs_to_score: int = 10000, idf_cutoff_frac: float = "
            "0.2, k1: float = 1.2, b: float = 0.75, stem: bool = True, "
            "lowercase: bool = True) -> None") in init_doc
    query_doc = InvertedIndex.query.__doc__
    assert query_doc.index("queries: List[str], k: int) -> "
                           "List[List[Tuple[int, float]]]") < query_doc.index(
                               "query: str, k: int) -> List[Tuple[int, float]]")
    assert "ignore_missing_ids: bool = True" in InvertedIndex.update.__doc__
    assert ("parallel_query(indices: List[_velmora.search.InvertedIndex], "
            "query: str, k: int) -> List[Tuple[int, float]]"
            ) in InvertedIndex.parallel_query.__doc__
    assert "load(filename: str) -> _velmora.search.InvertedIndex" in (
        InvertedIndex.load.__doc__)


@pytest.mark.parametrize("settings, doc, query, found", [
    ({}, "Send an e-mail", "mail", True),
    ({}, "Running shoes", "RUN", True),
    ({"stem": False}, "Apple pie", "apple", True),
    ({"stem": False, "lowercase": False}, "Apple pie", "apple", False),
    ({"stem": False}, "Running shoes", "run", False),
])
def test_tokens(settings, doc, query, found):
    index = InvertedIndex(**settings)
    index.index([4, 5], [doc, "?!..."])
    assert index.size() == 2
    assert [id for id, _ in index.query(query, 5)] == ([4] if found else [])
    # The punctuation-only text is indexed but never returned.
    assert index.query("?!...", 5) == []


def test_query_and_rank_overloads():
    index = _plain()
    index.index([1, 2, 3], ["red fox", "red hen", "blue jay"])
    single = index.query("red fox", 5)
    assert [id for id, _ in single] == [1, 2]
    assert all(isinstance(s, float) for _, s in single)
    assert index.query(["red fox", "jay"], 5) == [single,
                                                 index.query("jay", 5)]
    assert index.query("red", 0) == []
    assert index.query(("red", "blue"), 1) == [index.query("red", 1),
                                                 index.query("blue", 1)]

    ranked = index.rank("red fox", [3, 2, 2], 5)
    assert [id for id, _ in ranked] == [2, 2]
    assert index.rank(["red", "blue"], [[1, 3], [1, 3]], 5) == [
        index.rank("red", [1, 3], 5), index.rank("blue", [1, 3], 5)]


def test_errors():
    index = _plain()
    index.index([7], ["seven"])
    cases = [
        (lambda: index.index([1, 2], ["a"]), ValueError,
         "Number of ids must match the number of docs in index."),
        (lambda: index.update([1], [], True), ValueError,
         "Number of ids must match the number of docs in index."),
        (lambda: index.rank(["a"], [[1], [2]], 5), ValueError,
         "Number of queries must match number of candidate sets for ranking."),
        (lambda: index.index([8, 7], ["eight", "again"]), RuntimeError,
         "Document with id 7 is already in InvertedIndex."),
        (lambda: index.update([99], ["more"], ignore_missing_ids=False),
         RuntimeError,
         "Cannot update document with id 99 since it's not already in the index."),
        (lambda: InvertedIndex.parallel_query([index, None], "a", 3), ValueError,
         "Index at position 1 of parallel_query is None."),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == message
    # The document before the duplicate is not indexed either.
    assert index.size() == 1
    assert index.query("eight", 5) == []
    index.index([8], ["eight"])
    assert [id for id, _ in index.query("eight", 5)] == [8]

    for call in [lambda: index.index([-1], ["x"]),
                 lambda: index.query("seven", -1),
                 lambda: index.rank("seven", [-7], 2),
                 lambda: index.remove([2 ** 64]),
                 lambda: index.index([1], "x")]:
        with pytest.raises(TypeError):
            call()


def test_update_and_remove():
    index = _plain()
    index.index([1, 2], ["alpha", "beta"])
    before = index.query(["alpha", "beta", "gamma"], 5)
    index.update([50, 60], ["gamma", "gamma"])  # unknown ids are skipped
    assert index.query(["alpha", "beta", "gamma"], 5) == before
    index.update([2], ["gamma"])
    assert [id for id, _ in index.query("gamma", 5)] == [2]
    index.remove([1, 2, 3])
    assert index.size() == 0
    assert index.query("alpha beta gamma", 5) == []
    assert index.rank("gamma", [2], 5) == []


def test_parallel_query():
    a, b = _plain(), _plain()
    a.index([1, 2, 3, 4], ["sun", "sun moon", "sun sun", "moon"])
    b.index([1, 9], ["sun", "sunset"])
    merged = InvertedIndex.parallel_query([a, b], "sun", 3)
    assert len(merged) == 3
    assert [s for _, s in merged] == sorted((s for _, s in merged),
                                            reverse=True)
    every = InvertedIndex.parallel_query(indices=[a, b], query="sun", k=10)
    assert sorted(every) == sorted(a.query("sun", 10) + b.query("sun", 10))


def _built_index():
    index = InvertedIndex(max_docs_to_score=7, k1=2.0, b=0.5, stem=False)
    rng = np.random.default_rng(5)
    words = [f"w{i}" for i in range(40)] + ["running", "run"]
    docs = [" ".join(rng.choice(words, size=rng.integers(1, 9)))
            for _ in range(400)]
    index.index(list(range(1000, 1400)), docs)
    queries = [" ".join(rng.choice(words, size=rng.integers(1, 4)))
               for _ in range(300)]
    return index, queries


def _expect_same(loaded, index, queries):
    assert loaded.size() == index.size()
    assert loaded.query(queries, 10) == index.query(queries, 10)
    # The cap of 7 scored documents and the plain tokens came through.
    assert max(len(r) for r in loaded.query(queries, 100)) == 7
    assert loaded.query("run", 100) != loaded.query("running", 100)


def test_save_load_and_pickle(tmp_path):
    index, queries = _built_index()
    path = str(tmp_path / "index.bin")
    index.save(path)
    _expect_same(InvertedIndex.load(path), index, queries)
    _expect_same(pickle.loads(pickle.dumps(index)), index, queries)

    with pytest.raises(RuntimeError, match="^Unable to open input file '"):
        InvertedIndex.load(str(tmp_path / "missing.bin"))


def _older_bytes(idf, sum_doc_lens=5, avg_doc_length=2.5, k1=1.2, b=0.75,
                 idf_cutoff_frac=0.2):
    # The older binary layout: postings (id, count) per token, the idf table,
    # document lengths, then cutoff, length sum, average length, k1, b, stem
    # and lowercase.
    def text(s):
        return struct.pack("<Q", len(s)) + s.encode()

    postings = struct.pack("<Q", 1) + text("kiwi") + struct.pack(
        "<QQIQI", 2, 8, 2, 9, 1)
    idfs = struct.pack("<Q", 1) + text("kiwi") + struct.pack("<f", idf)
    lengths = struct.pack("<QQQQQ", 2, 8, 2, 9, 3)
    rest = struct.pack("<fQfff??", idf_cutoff_frac, sum_doc_lens,
                       avg_doc_length, k1, b, False, True)
    return postings + idfs + lengths + rest


def test_older_layout_unpickles_with_stored_statistics():
    index = InvertedIndex.__new__(InvertedIndex)
    index.__setstate__(_older_bytes(3.0))
    results = index.query("kiwi", 5)
    assert [id for id, _ in results] == [8, 9]
    f = np.float32
    norm = (f(1) - f(0.75)) + (f(0.75) * f(2)) / f(2.5)
    expected = (f(3.0) * (f(1.2) + f(1)) * f(2)) / (norm * f(1.2) + f(2))
    assert results[0][1] == pytest.approx(float(expected), rel=1e-6)

    # Pickled again, it is written as a tree and its statistics recomputed.
    again = pickle.loads(pickle.dumps(index))
    assert again.query("kiwi", 5)[0][1] < results[0][1] / 5

    for damaged in [b"", b"\x01\x02\x03", _older_bytes(3.0)[:-3],
                    b"\xff" * 64]:
        fresh = InvertedIndex.__new__(InvertedIndex)
        with pytest.raises(Exception):
            fresh.__setstate__(damaged)


def test_a_full_list_keeps_the_first_offered_of_equal_scores():
    index = _plain()
    index.index([3, 5], ["apple", "apple"])
    (score,) = {s for _, s in index.query("apple", 5)}
    # Candidates come in the caller's order: a later equal score stays out.
    assert index.rank("apple", [5, 3], 1) == [(5, score)]
    assert index.rank("apple", [3, 5], 1) == [(3, score)]
    assert index.rank(["apple"], [[5, 5, 3]], 2) == [[(5, score), (5, score)]]
    # The hash map's order means nothing: the smaller id is kept.
    assert index.query("apple", 1) == [(3, score)]

    five, three = _plain(), _plain()
    five.index([5], ["apple"])
    three.index([3], ["apple"])
    ((_, single),) = five.query("apple", 1)
    assert InvertedIndex.parallel_query([five, three], "apple", 1) == [
        (5, single)]
    assert InvertedIndex.parallel_query([three, five], "apple", 1) == [
        (3, single)]
    # A strictly higher score still displaces the one held.
    three.index([4], ["pear"])
    higher = three.query("apple", 1)
    assert higher[0][1] > single
    assert InvertedIndex.parallel_query([five, three], "apple", 1) == higher


# Two score levels: "apple apple" (9 and 2) above "apple pie" (5, 3, 7, 8).
TIED_TEXTS = {5: "apple pie", 3: "apple pie", 9: "apple apple",
              7: "apple pie", 2: "apple apple", 8: "apple pie"}

# Candidates in the caller's order, k, and the ids expected: among equal
# scores the earlier offer is kept and comes first, whatever the ids.
TIE_CASES = [
    ([5, 3, 9], 2, [9, 5]),
    ([3, 5, 9], 2, [9, 3]),
    ([5, 3, 7, 8], 3, [5, 3, 7]),
    ([8, 7, 3, 5], 3, [8, 7, 3]),
    ([5, 9, 3, 2, 7], 3, [9, 2, 5]),
    ([2, 9, 8, 5], 3, [2, 9, 8]),
    ([7, 5, 3, 8, 9], 2, [9, 7]),
    ([8, 5, 2, 3, 9, 7], 4, [2, 9, 8, 5]),
    ([9, 2, 5, 3], 4, [9, 2, 5, 3]),
    ([5, 3, 5], 2, [5, 3]),
    ([3, 5, 5, 3], 3, [3, 5, 5]),
]


def _tied_index():
    index = _plain()
    index.index(list(TIED_TEXTS), list(TIED_TEXTS.values()))
    return index


@pytest.mark.parametrize("candidates, k, expected", TIE_CASES)
def test_rank_settles_ties_by_the_order_of_offering(candidates, k, expected):
    index = _tied_index()
    ranked = index.rank("apple", candidates, k)
    assert [i for i, _ in ranked] == expected
    assert index.rank(["apple"], [candidates], k) == [ranked]


@pytest.mark.parametrize("candidates, k, expected", TIE_CASES)
def test_parallel_query_settles_ties_by_the_order_of_the_indexes(
        candidates, k, expected):
    # One document per index, so each index offers one entry, in list order.
    single = {}
    for doc_id, text in TIED_TEXTS.items():
        single[doc_id] = _plain()
        single[doc_id].index([doc_id], [text])
    merged = InvertedIndex.parallel_query(
        [single[i] for i in candidates], "apple", k)
    assert [i for i, _ in merged] == expected


def test_every_offer_order_keeps_the_earlier_of_equal_scores():
    import itertools
    index = _tied_index()
    score = dict(index.query("apple", 10))
    for candidates in itertools.permutations([5, 3, 9, 7, 2]):
        for k in range(1, 6):
            # A stable sort on the score alone keeps the caller's order.
            expected = sorted(candidates, key=lambda i: -score[i])[:k]
            assert [i for i, _ in index.rank("apple", list(candidates), k)] \
                == expected, (candidates, k)


def test_query_still_puts_smaller_ids_first_among_equal_scores():
    index = _tied_index()
    for k in range(1, 7):
        assert [i for i, _ in index.query("apple", k)] == \
            [2, 9, 3, 5, 7, 8][:k]


def test_setstate_on_a_live_index_is_refused():
    index = _plain()
    index.index([1], ["kiwi"])
    other = _plain()
    other.index([2], ["fig"])
    with pytest.raises(RuntimeError, match="already holds one"):
        index.__setstate__(other.__getstate__())
    assert index.query("kiwi", 5)[0][0] == 1
    assert index.query("fig", 5) == []
    with pytest.raises(TypeError):
        index.__setstate__("not bytes")
    fresh = InvertedIndex.__new__(InvertedIndex)
    fresh.__setstate__(other.__getstate__())
    assert fresh.query("fig", 5) == other.query("fig", 5)


@pytest.mark.parametrize("setting", ["k1", "b"])
@pytest.mark.parametrize("value", [float("nan"), float("inf"), -0.5])
def test_bm25_settings_must_be_finite_and_not_negative(setting, value):
    bound = " and at most 1" if setting == "b" else ""
    with pytest.raises(ValueError, match=f"^{setting} must be a finite number "
                       f"of at least 0{bound}, got "):
        InvertedIndex(**{setting: value})
    # Zero is a setting like any other.
    InvertedIndex(**{setting: 0.0}).index([1], ["kiwi"])


@pytest.mark.parametrize("value", [5.0, 1.0001, float("inf")])
def test_b_past_one_is_refused(value):
    with pytest.raises(ValueError, match="^b must be a finite number of at "
                       "least 0 and at most 1, got "):
        InvertedIndex(b=value)


CUTOFF_REFUSED = ("^idf_cutoff_frac must be a number above 0 and at most 1, "
                  "got ")
NO_DOCS_REFUSED = "^max_docs_to_score must be at least 1, got 0.$"


# Settings under which every query of an index past 1000 documents answers
# nothing, or that are no share of the documents.
@pytest.mark.parametrize("settings, message", [
    ({"idf_cutoff_frac": -1.0}, CUTOFF_REFUSED + "-1.0.$"),
    ({"idf_cutoff_frac": 0.0}, CUTOFF_REFUSED + "0.0.$"),
    ({"idf_cutoff_frac": float("nan")}, CUTOFF_REFUSED + "nan.$"),
    ({"idf_cutoff_frac": 2.0}, CUTOFF_REFUSED + "2.0.$"),
    ({"idf_cutoff_frac": float("inf")}, CUTOFF_REFUSED + "inf.$"),
    ({"max_docs_to_score": 0}, NO_DOCS_REFUSED),
], ids=str)
def test_settings_that_cannot_be_meant_are_refused(settings, message):
    with pytest.raises(ValueError, match=message):
        InvertedIndex(**settings)


def test_the_edges_of_the_cutoff_and_cap_still_answer():
    # Past 1000 documents a token in all of them passes a cutoff of 1, and
    # one document is scored under a cap of 1.
    index = _plain(idf_cutoff_frac=1.0, max_docs_to_score=1)
    index.index(list(range(1001)), [f"common w{i}" for i in range(1001)])
    assert len(index.query("common", 5)) == 1
    assert [id for id, _ in index.query("w7 common", 5)] == [7]


def test_the_one_exact_match_ranks_first_at_every_b():
    for b in (0.0, 0.5, 1.0):
        index = InvertedIndex(b=b, stem=False)
        index.index([1, 2, 3], ["kiwi", "fig " * 40 + "kiwi", "plum fig"])
        (best, score), *_ = index.query("kiwi", 3)
        assert best == 1 and score > 0, b
        assert all(s >= 0 for _, s in index.query("kiwi", 3))


def _tree_bytes():
    index = _plain()
    index.index([1, 2, 3], ["kiwi fig", "kiwi", "fig fig plum"])
    return index.__getstate__()


def _tree_with(key, form, value):
    data = bytearray(_tree_bytes())
    ((_, payload),) = children(bytes(data), key)
    struct.pack_into(form, data, payload, value)
    return bytes(data)


DAMAGED_TREES = [
    (_tree_with("sum_doc_lens", "<Q", 0), RuntimeError,
     "^The stored sum of document lengths, 0, differs from the sum of the "
     "stored lengths, 6.$"),
    (_tree_with("sum_doc_lens", "<Q", 10 ** 6), RuntimeError,
     "^The stored sum of document lengths, 1000000, differs"),
    (_tree_with("k1", "<f", float("nan")), ValueError,
     "^k1 must be a finite number of at least 0, got "),
    (_tree_with("b", "<f", -1.0), ValueError,
     "^b must be a finite number of at least 0 and at most 1, got "),
    (_tree_with("b", "<f", 5.0), ValueError,
     "^b must be a finite number of at least 0 and at most 1, got 5"),
    (_tree_with("idf_cutoff_frac", "<f", -1.0), ValueError,
     CUTOFF_REFUSED + "-1.0.$"),
    (_tree_with("idf_cutoff_frac", "<f", float("nan")), ValueError,
     CUTOFF_REFUSED + "nan.$"),
    (_tree_with("max_docs_to_score", "<Q", 0), ValueError, NO_DOCS_REFUSED),
    # Not the older layout's "Failed to read ..." for the same bytes.
    (_tree_bytes() + b"\0", ValueError,
     "^Unexpected 1 bytes after the saved object.$"),
]

DAMAGED_OLDER_BYTES = [
    (_older_bytes(3.0, sum_doc_lens=0), RuntimeError,
     "^The stored sum of document lengths, 0, differs"),
    (_older_bytes(3.0, sum_doc_lens=2 ** 64 - 1), RuntimeError,
     "^The stored sum of document lengths, 18446744073709551615, differs"),
    (_older_bytes(float("nan")), RuntimeError,
     "^The stored idf of a token is nan, not a finite number of at least 0.$"),
    (_older_bytes(-2.0), RuntimeError, "^The stored idf of a token is -2"),
    (_older_bytes(3.0, avg_doc_length=float("inf")), RuntimeError,
     "^The stored average document length is inf, not a finite number"),
    (_older_bytes(3.0, avg_doc_length=-2.5), RuntimeError,
     "^The stored average document length is -2.5"),
    (_older_bytes(3.0, k1=float("nan")), ValueError,
     "^k1 must be a finite number of at least 0, got "),
    (_older_bytes(3.0, b=-0.75), ValueError,
     "^b must be a finite number of at least 0 and at most 1, got "),
    (_older_bytes(3.0, b=5.0), ValueError,
     "^b must be a finite number of at least 0 and at most 1, got 5"),
    (_older_bytes(3.0, idf_cutoff_frac=2.0), ValueError,
     CUTOFF_REFUSED + "2.0.$"),
    (_older_bytes(3.0, idf_cutoff_frac=0.0), ValueError,
     CUTOFF_REFUSED + "0.0.$"),
]


def _case_id(case):
    return str(case) if isinstance(case, str) else ""


@pytest.mark.parametrize("state, error, message",
                         DAMAGED_TREES + DAMAGED_OLDER_BYTES, ids=_case_id)
def test_damaged_states_are_refused_with_their_own_error(state, error,
                                                          message):
    fresh = InvertedIndex.__new__(InvertedIndex)
    with pytest.raises(error, match=message):
        fresh.__setstate__(state)


@pytest.mark.parametrize("state, error, message", DAMAGED_TREES,
                         ids=_case_id)
def test_damaged_files_are_refused(tmp_path, state, error, message):
    path = tmp_path / "index.bin"
    path.write_bytes(state)
    # The pickle's words, after the file and what it should have been.
    named = re.escape(
        f"File '{path}' is not a saved inverted index or is damaged: ")
    with pytest.raises(error, match="^" + named + message.lstrip("^")):
        InvertedIndex.load(str(path))
