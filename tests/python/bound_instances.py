"""Small live instances of the classes whose methods the sweeps call, made
in a child interpreter: a vocabulary file and a generative model file are
the two that need a fixture."""


def instance_factories(vocab, generative):
    """Class name (module.Qualname) to a function making a small instance."""
    from _velmora import dataset, search, tovel
    from _velmora.tovel import seismic

    def seismic_embedding():
        return seismic.SeismicEmbedding(16, 4, 8, size="small", max_pool=2)

    return {
        "_velmora.dataset.WordpieceTokenizer":
            lambda: dataset.WordpieceTokenizer(vocab),
        "_velmora.dataset.KeywordOverlapRanker": dataset.KeywordOverlapRanker,
        "_velmora.tovel.GenerativeModel":
            lambda: tovel.GenerativeModel.load(generative),
        "_velmora.tovel.seismic.SeismicEmbedding": seismic_embedding,
        "_velmora.tovel.seismic.SeismicClassifier":
            lambda: seismic.SeismicClassifier(seismic_embedding(), n_classes=10),
        "_velmora.tovel.Ovexor": lambda: tovel.Ovexor(
            "svm", 3, 10, options={"embedding_dimension": 8}),
        "_velmora.tovel.MachRetriever": lambda: tovel.MachConfig().text_col(
            "t").id_col("i").emb_dim(4).text_feature_dim(10).n_buckets(10).build(),
        "_velmora.search.DocRetrieval": lambda: search.DocRetrieval(
            [[1.0] * 16] * 8, 3, 32, 16),
        "_velmora.search.InvertedIndex": search.InvertedIndex,
    }


def sweep_fixtures(folder):
    """The vocabulary and generative model files the factories read, made in
    folder: (vocab, generative) as strings."""
    import subprocess
    from conftest import _built_tool
    vocab = folder / "vocab"
    vocab.write_bytes(b"[PAD]\nhello\nworld\n##s\n")
    generative = folder / "generative.bin"
    subprocess.run([_built_tool("write_generative_model"), str(generative),
                    "dyadic", "16"], check=True)
    return str(vocab), str(generative)
