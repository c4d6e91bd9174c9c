"""The live sweep as fuzz-loaders.py --sweep runs it: the legs of
sweep_cases.py, which holds the tables, joined with those of
sweep_answers.py, which uses them. Neither of the two imports this module,
and sweep_cases.py does not import sweep_answers.py."""
import json

import sweep_answers
import sweep_cases
from sweep_cases import (BIG, TARGETS, Outcome, huge_rate,  # noqa: F401
                         make_fixtures, setup, uncovered)

SHORT_FORM = sweep_answers.SHORT_FORM
apart = sweep_answers.apart


def cases():
    """Every case of both, in a fixed order: (JSON text, what it does)."""
    return sweep_cases.cases() + [(json.dumps(case), how)
                                  for case, how in sweep_answers.cases()]


def run_case(text):
    """Runs one case of either; see sweep_cases.run_case."""
    case = json.loads(text)
    if case["leg"] in sweep_answers.LEGS:
        return sweep_answers.run(case)
    return sweep_cases.run_case(text)
