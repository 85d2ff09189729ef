"""Load helpers run as separate processes by bench.py, so that the relay under test is the only
thing in its own process: a backend that holds or echoes connections, and clients that open idle
or active connections."""
import asyncio
import sys


async def hold_backend(port, ready_path, count_path):
    """Accepts connections and keeps them open without a byte; writes the count on demand."""
    conns = []

    async def on_conn(reader, writer):
        conns.append(writer)
        with open(count_path, "w") as f:
            f.write(str(len(conns)))
        await reader.read()  # until the peer goes

    server = await asyncio.start_server(on_conn, "127.0.0.1", port, backlog=65535)
    open(ready_path, "w").write("ok")
    async with server:
        await server.serve_forever()


async def echo_backend(port, ready_path):
    async def on_conn(reader, writer):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except ConnectionError:
            pass
        writer.close()

    server = await asyncio.start_server(on_conn, "127.0.0.1", port, backlog=65535)
    open(ready_path, "w").write("ok")
    async with server:
        await server.serve_forever()


async def idle_clients(port, count, ready_path):
    """Opens `count` connections and holds them without sending anything, until stdin closes."""
    socks = []
    sem = asyncio.Semaphore(256)

    async def one():
        async with sem:
            r, w = await asyncio.open_connection("127.0.0.1", port)
            socks.append(w)

    await asyncio.gather(*(one() for _ in range(count)))
    open(ready_path, "w").write(str(len(socks)))
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


async def active_clients(port, count, rounds, ready_path):
    """Opens `count` connections, all kept open, and has each exchange `rounds` messages with the
    echo backend while all are open. Prints "ok <connections> errors <n>"."""
    errors = 0
    conns = []
    sem = asyncio.Semaphore(512)

    async def open_one():
        nonlocal errors
        async with sem:
            try:
                conns.append(await asyncio.open_connection("127.0.0.1", port))
            except OSError:
                errors += 1

    await asyncio.gather(*(open_one() for _ in range(count)))
    opened = len(conns)
    barrier = asyncio.Event()

    async def talk(i, r, w):
        nonlocal errors
        await barrier.wait()
        for k in range(rounds):
            msg = f"{i}:{k}:".encode() + b"x" * 1000
            try:
                w.write(msg)
                await w.drain()
                got = await asyncio.wait_for(r.readexactly(len(msg)), 120)
                if got != msg:
                    errors += 1
                    return
            except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
                errors += 1
                return

    tasks = [asyncio.create_task(talk(i, r, w)) for i, (r, w) in enumerate(conns)]
    barrier.set()
    await asyncio.gather(*tasks)
    print(f"ok {opened} errors {errors}", flush=True)
    for _, w in conns:
        w.close()


def main():
    kind = sys.argv[1]
    args = sys.argv[2:]
    if kind == "hold":
        asyncio.run(hold_backend(int(args[0]), args[1], args[2]))
    elif kind == "echo":
        asyncio.run(echo_backend(int(args[0]), args[1]))
    elif kind == "idle":
        asyncio.run(idle_clients(int(args[0]), int(args[1]), args[2]))
    elif kind == "active":
        asyncio.run(active_clients(int(args[0]), int(args[1]), int(args[2]), args[3]))


if __name__ == "__main__":
    main()
