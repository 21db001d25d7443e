# Stand-in for the outside report writer `orvana.mod.analyser.report`: the result as CSV files.
"""`generate_report(result_dict, report_save_path)` writes into the directory
`report_save_path` (made when missing) "summary.csv" (one row per summary entry: "key",
"value") and one CSV file per table of the result ("<key>.csv", index included)."""
import os

import pandas as pd


def generate_report(result_dict, report_save_path):
    os.makedirs(report_save_path, exist_ok=True)
    summary = pd.DataFrame(list(result_dict["summary"].items()), columns=["key", "value"])
    summary.to_csv(os.path.join(report_save_path, "summary.csv"), index=False)
    for key, table in result_dict.items():
        if isinstance(table, pd.DataFrame):
            table.to_csv(os.path.join(report_save_path, "{}.csv".format(key)))
