#!/usr/bin/env bash
# What the document retrieval comparison needs: FAISS (the peer) and the
# fastText command-line trainer (the skipgram word vectors both sides use).
set -euo pipefail
bash "$(dirname "$0")/../scripts/install-packages.sh" python3-faiss fasttext
