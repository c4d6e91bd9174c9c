from _velmora.tovel.nn import Model


def test_older_layout_loads_and_saves_in_the_current_one(legacy_model_file,
                                                         tmp_path):
    model = Model.load(str(legacy_model_file))
    assert model.velmora_version() == "0.7.3+abc"
    assert model.num_params() == 5 * 4 + 5 + 3 * 5 + 3

    saved = tmp_path / "current.bin"
    model.save(str(saved), save_metadata=False)
    assert saved.read_bytes()[:4] == (6).to_bytes(4, "little")
    assert Model.load(str(saved)).num_params() == model.num_params()
