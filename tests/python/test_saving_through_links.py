"""Savers replace the file a path names: through symbolic links, keeping the
replaced file's permission bits, and refusing a directory."""

import os
import stat

import numpy as np
import pytest

import _velmora
from _velmora.search import DocRetrieval, InvertedIndex


def doc_retrieval():
    _velmora.set_seed(3)
    index = DocRetrieval(np.eye(4, 8, dtype=np.float32).tolist(), 2, 4, 8)
    rng = np.random.default_rng(0)
    for i in range(3):
        index.add_doc(f"d{i}", f"text {i}",
                      rng.normal(size=(3, 8)).astype(np.float32))
    return (index, index.serialize_to_file, DocRetrieval.deserialize_from_file,
            lambda loaded: loaded.get_doc("d1"))


def inverted_index():
    index = InvertedIndex(stem=False)
    index.index([1, 2], ["red apples", "green pears"])
    return (index, index.save, InvertedIndex.load,
            lambda loaded: loaded.query("pears", 1))


# The document retrieval file fails the way its archive's first write does,
# then names the path as the other savers do.
@pytest.mark.parametrize("make, directory_error", [
    (doc_retrieval, lambda path: "Failed to write 4 bytes to output stream! "
                                 f"Wrote 0. Unable to open output file '{path}'"),
    (inverted_index, lambda path: f"Unable to open output file '{path}'"),
])
def test_saving_through_links(tmp_path, make, directory_error):
    index, save, load, use = make()
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / "index.bin"
    real.write_bytes(b"old bytes that the save must replace")
    real.chmod(0o600)
    os.symlink("real/index.bin", tmp_path / "hop")
    os.symlink(tmp_path / "hop", tmp_path / "link")

    save(str(tmp_path / "link"))
    assert (tmp_path / "link").is_symlink() and (tmp_path / "hop").is_symlink()
    assert stat.S_IMODE(real.stat().st_mode) == 0o600
    assert use(load(str(real))) == use(index)
    assert sorted(os.listdir(tmp_path / "real")) == ["index.bin"]

    os.symlink(tmp_path / "real", tmp_path / "to_dir")
    for path in (tmp_path / "real", tmp_path / "to_dir"):
        with pytest.raises(RuntimeError) as error:
            save(str(path))
        assert str(error.value) == directory_error(str(path))
    assert sorted(os.listdir(tmp_path / "real")) == ["index.bin"]
