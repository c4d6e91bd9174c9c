#!/usr/bin/env python3
"""Writes the cluster id of every class of a data set made by gen_xc_data.py
(one a line), for bench_XcTrain's --clusters: it draws the signatures again
from the seed and settings in the data set's meta.txt.

    xc_clusters.py DATA_DIR OUT_FILE
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_xc_data import make_signatures  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("data")
    p.add_argument("out")
    args = p.parse_args()
    meta = dict(l.strip().split("=", 1) for l in open(os.path.join(args.data, "meta.txt")))
    settings = argparse.Namespace(
        classes=int(meta["classes"]), dim=int(meta["dim"]), signature=int(meta["signature"]),
        shared_share=float(meta["shared_share"]), cluster_size=int(meta["cluster_size"]))
    _, cluster_of = make_signatures(np.random.default_rng(int(meta["seed"])), settings)
    if cluster_of is None:
        sys.exit("this data set has no clusters")
    np.savetxt(args.out, cluster_of, fmt="%d")


if __name__ == "__main__":
    main()
