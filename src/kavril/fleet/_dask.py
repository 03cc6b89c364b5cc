"""Hosts in batches on Dask workers: each batch a task that runs the same
runner on the worker's own event loop, its results streamed back as
batches finish. distributed is imported only when a run starts."""

import asyncio as _asyncio
import dataclasses as _dataclasses
import os as _os
import threading as _threading
import uuid as _uuid

from kavril.fleet import _files, _runner
from kavril.fleet._results import HostResult
from kavril.fleet._runner import FleetError, _line

LOST = "worker lost: state unknown"
BATCH_SIZE = 25


def _lost(hosts, reason, error=None):
    return [HostResult(name=host.name, status="error", reason=reason, error=error, attempts=0) for host in hosts]


def _batch(settings, job, hosts, started, stop):
    """The task: a batch run to the end on the worker, or until the run is
    left (`stop` set). A batch that changes devices and finds it has started
    before (its worker died under it, and Dask runs it again) touches
    nothing: what the first run did is unknown."""
    from distributed import Event  # type: ignore[import-not-found]  # optional: may not be installed

    if started is not None:
        event = Event(started)
        if event.is_set():
            return _lost(hosts, LOST)
        event.set()  # on the scheduler before any host is touched
    stop = Event(stop)
    stop.client  # bound in this thread, the one that knows its worker
    return _asyncio.run(_until_stopped(settings, job, hosts, stop))


async def _until_stopped(settings, job, hosts, stop):
    # Dask cannot stop a task that runs: a thread waits on the run's stop
    # event and cancels the batch, whose hosts then close their sessions.
    loop, batch, done = _asyncio.get_running_loop(), _asyncio.current_task(), _threading.Event()

    def watch():
        while not done.is_set():
            try:
                if stop.wait(timeout=1):
                    loop.call_soon_threadsafe(batch.cancel)
                    return
            except Exception:  # the scheduler gone, or the batch over
                return

    _threading.Thread(target=watch, name="kavril batch stop", daemon=True).start()
    results, results_of = [], _runner.stream(settings, job, hosts)
    try:
        async for result in results_of:
            results.append(result)
    except _asyncio.CancelledError:
        pass  # the run was left: nobody waits for these
    finally:
        done.set()
        await results_of.aclose()
    return results


def _not_portable(hosts):
    names = []
    for host in hosts:
        for secret in (host.password, host.elevate_password):
            if secret is not None and not secret.portable:
                names.append(host.name)
                break
    return names


class DaskExecutor:
    """Runs a fleet's hosts on a Dask cluster, `batch_size` hosts a task:

        executor = DaskExecutor("tls://scheduler:8786", security=Security(...))
        summary = await fleet.run(["show version"], executor=executor)

    `client_or_address`: a scheduler's address, a Client (an asynchronous
    one on the run's loop is used as it is; for another, the executor
    connects to its scheduler with its security), or a cluster. `security`:
    a distributed.Security for a tls:// address.

    Each worker runs its batches with the fleet's settings (forks per
    batch), reads `password_env`/`password_file` itself (no secret goes in
    a task: a password given as a value cannot go), and writes transcripts
    into `logs` as a path on the worker; with `logs_back` the transcripts
    come back with the results and are written here. A batch of a job that
    changes devices (configure, each) is never run twice: if its worker
    dies, its hosts are "error" ("worker lost: state unknown"); a read-only
    batch is run again on another worker."""

    def __init__(self, client_or_address, *, batch_size=BATCH_SIZE, security=None):
        if not isinstance(batch_size, int) or batch_size < 1:
            raise ValueError(f"batch_size must be a positive int, not {batch_size!r}")
        self.target = client_or_address
        self.batch_size = batch_size
        self.security = security

    def __repr__(self):
        target = self.target if isinstance(self.target, str) else type(self.target).__name__
        return f"DaskExecutor({target!r}, batch_size={self.batch_size})"

    async def _client(self):
        """(client, whether this run made it and closes it)."""
        import distributed  # type: ignore[import-not-found]  # optional: may not be installed

        target, security = self.target, self.security
        if isinstance(target, distributed.Client):
            if target.asynchronous:
                return target, False
            address = target.scheduler.address
            security = security if security is not None else target.security
        elif isinstance(target, str):
            address = target
        else:
            address = target.scheduler_address
            security = security if security is not None else getattr(target, "security", None)
        client = distributed.Client(address, security=security, asynchronous=True, set_as_default=False)
        try:
            await client
        except (OSError, TypeError, ValueError) as exc:  # TypeError: a tls:// address without TLS settings
            await client.close()
            raise FleetError(_line(f"cannot reach the Dask scheduler at {address}: {exc}")) from exc
        return client, True

    def stream(self, settings, job, hosts):
        """The hosts' results as their batches finish on the cluster."""
        return self._stream(settings, job, tuple(hosts))

    async def _stream(self, settings, job, hosts):
        names = _not_portable(hosts)
        if names:
            shown = ", ".join(names[:5]) + (f" and {len(names) - 5} more" if len(names) > 5 else "")
            raise FleetError("a password given in the inventory or asked for cannot go to Dask workers: "
                             f"use password_env or password_file ({shown})")
        try:
            import distributed  # type: ignore[import-not-found]  # optional: may not be installed
        except ImportError:
            raise FleetError("a run on Dask needs Dask's distributed: install it (pip install distributed, or "
                             "Debian's python3-distributed)") from None
        logs_here = settings.logs is not None and settings.logs_back
        if logs_here:
            _files.make_dir(settings.logs, settings.dir_mode)

        client, own = await self._client()
        batches, events = {}, []
        run = f"kavril-batch-{_uuid.uuid4().hex}"
        stop = f"{run}-stop"
        try:
            for start in range(0, len(hosts), self.batch_size):
                batch = hosts[start:start + self.batch_size]
                key = f"{run}-{start // self.batch_size}"
                started = f"{key}-started" if job.changes else None
                if started is not None:
                    events.append(started)
                future = client.submit(_batch, settings, job, batch, started, stop, key=key, pure=False)
                batches[future] = batch
            async for future in distributed.as_completed(list(batches), loop=client.loop):
                batch = batches.pop(future)
                try:
                    results = await future
                except Exception as exc:
                    results = _lost(batch, self._reason(job, exc), exc)
                for result in results:
                    yield self._kept(settings, result) if logs_here else result
        finally:
            try:
                if batches:
                    # Left early: batches that run stop (their event stays
                    # set for those that look late), the others never start.
                    await client.scheduler.event_set(name=stop)
                    await client.cancel(list(batches), force=True)
                for name in events:
                    await client.scheduler.event_clear(name=name)
            except Exception:
                pass  # the scheduler is gone: so are its tasks and events
            finally:
                if own:
                    await client.close()

    @staticmethod
    def _reason(job, exc):
        import distributed  # type: ignore[import-not-found]  # optional: may not be installed

        if isinstance(exc, distributed.KilledWorker):
            return LOST if job.changes else _line(f"worker lost, too many times: {exc}")
        return _line(f"the Dask task failed: {type(exc).__name__}: {exc}")

    @staticmethod
    def _kept(settings, result):
        """The result with its transcript written into this machine's logs."""
        if result.log is None:
            return result
        path = _os.path.join(settings.logs, _files.file_name(result.name) + ".log")
        try:
            with _files.open_private(path, settings.file_mode) as out:
                out.write(result.log)
        except OSError as exc:
            if result.ok:
                return _dataclasses.replace(result, status="error", error=exc,
                                            reason=_line(f"cannot write the transcript: {exc}"))
            return result
        return _dataclasses.replace(result, transcript=path)
