"""The front door of the control plane: one TLS port for REST and gRPC.

The client reaches the control plane's REST API and its gRPC service on one
address. This port terminates TLS and routes each connection by the
protocol negotiated through ALPN, the server's preference deciding: the
list is [http/1.1, h2], so a client offering both (libcurl) talks
HTTP/1.1, and one offering only h2 (gRPC) talks HTTP/2. HTTP/1.1 (or no
ALPN at all) is piped to the REST fake's plain port, h2 to the gRPC fake's
plain port; the bytes pass unchanged, so those fakes log and script every
request as on their own ports.

Each accepted connection is logged as {"event": "connection", "alpn": ...,
"to": "rest" | "grpc"}. A client that goes away closes its side of the
pipe, so the fakes behind it see the request abandoned.

Ports: "port"; "api_addr" is https://localhost:<port>.
"""

import asyncio
import ssl
import threading

from . import registry, tls

FAKE = "front"
CHUNK = 64 * 1024


async def _pump(reader, writer, half_close):
    """Copies until end of input; then half-closes or closes the other side."""
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (OSError, ssl.SSLError, asyncio.IncompleteReadError):
        pass  # a side that went away ends this direction like an end of input
    try:
        if half_close and writer.can_write_eof():
            writer.write_eof()
        else:
            writer.close()
    except (OSError, RuntimeError):
        pass


def _route(state, alpn):
    fakes = state.info.get("fakes", {})
    if alpn == "h2":
        port = fakes.get("grpc", {}).get("plain_port")
        return "grpc", port
    return "rest", fakes.get("rest", {}).get("http_port")


@registry.fake(FAKE)
def start(state):
    ctx = tls.server_context(state.tls, ["http/1.1", "h2"])

    loop = asyncio.new_event_loop()
    # Clients that drop connections mid-handshake or mid-stream are expected.
    loop.set_exception_handler(lambda _loop, _context: None)
    ready = threading.Event()
    holder = {}

    async def handle(client_reader, client_writer):
        sslobj = client_writer.get_extra_info("ssl_object")
        alpn = sslobj.selected_alpn_protocol() if sslobj is not None else None
        to, port = _route(state, alpn)
        state.log.add(FAKE, event="connection", alpn=alpn, to=to)
        if port is None:
            client_writer.close()
            return
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            client_writer.close()
            return
        # A TLS side cannot half-close; the plain side can, which lets the fake
        # behind it finish an answer to a client that stopped sending.
        await asyncio.gather(
            _pump(client_reader, up_writer, half_close=True),
            _pump(up_reader, client_writer, half_close=False),
        )
        for w in (up_writer, client_writer):
            try:
                w.close()
            except (OSError, RuntimeError):
                pass

    async def serve():
        server = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=ctx, ssl_handshake_timeout=10, backlog=128)
        holder["port"] = server.sockets[0].getsockname()[1]
        holder["server"] = server
        ready.set()

    def run():
        asyncio.set_event_loop(loop)
        loop.run_until_complete(serve())
        loop.run_forever()

    threading.Thread(target=run, daemon=True).start()
    ready.wait(10)
    port = holder["port"]
    return {"port": port, "api_addr": f"https://localhost:{port}"}
