"""Commands and configuration on many hosts at once, from an inventory.

    from kavril.fleet import Fleet, Inventory

    inventory = Inventory.load("hosts.yaml").select("routers:!core-*")
    summary = await Fleet(inventory, forks=50).run(["show version"])
    for result in summary:
        print(result.name, result.status, result.reason)

Each host logs in on its own session; one host's failure, hang or refusal
never reaches another's. PyYAML is needed by Inventory.load() only.
"""

from kavril.fleet._dask import DaskExecutor
from kavril.fleet._host import TRANSPORTS, Host
from kavril.fleet._inventory import Inventory, InventoryError
from kavril.fleet._results import STATUSES, HostResult, Summary
from kavril.fleet._runner import Fleet, FleetError, Job, Local, Run, Settings, run_batch
from kavril.fleet._secrets import Secret, SecretError

__all__ = ["STATUSES", "TRANSPORTS", "DaskExecutor", "Fleet", "FleetError", "Host", "HostResult", "Inventory",
           "InventoryError", "Job", "Local", "Run", "Secret", "SecretError", "Settings", "Summary", "run_batch"]
