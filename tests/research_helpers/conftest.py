"""Fixtures of the research helper tests: a question service on 127.0.0.1."""
import http.server
import json
import threading
import urllib.parse

import pytest


class QuestionService(object):
    """The stock question service, in a thread: answers GET "/ask" with programmed replies.

    `answer(...)` queues a reply (a JSON value, or raw bytes, with a status); replies are
    served in order and the last one keeps being served. Every request is kept in
    `requests` as its raw query string.
    """

    def __init__(self):
        self.requests = []
        self.replies = [(200, {"status_code": 0, "result": {}})]
        self._lock = threading.Lock()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path, _, query = self.path.partition("?")
                with service._lock:
                    service.requests.append(query)
                    status, body = service.replies[0] if len(service.replies) == 1 else service.replies.pop(0)
                if not isinstance(body, bytes):
                    body = json.dumps(body, ensure_ascii=False).encode("utf-8")
                if path != "/ask":
                    status, body = 404, b"not here"
                self.send_response(status)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/ask" % self.httpd.server_address[1]

    def answer(self, *replies):
        """Each reply: a body (JSON value or bytes) answered with 200, or (status, body)."""
        self.replies = [r if isinstance(r, tuple) else (200, r) for r in replies]
        return self

    def params(self, i=-1):
        """The query parameters of request i, in their order."""
        return urllib.parse.parse_qsl(self.requests[i], keep_blank_values=True)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def question_service(monkeypatch):
    """The service, named by setting.ASKBOX_URL for the test."""
    from orvana.mod.quillon import setting

    service = QuestionService()
    monkeypatch.setattr(setting, "ASKBOX_URL", service.url, raising=False)
    yield service
    service.close()


@pytest.fixture
def pauses(monkeypatch):
    """time.sleep recorded instead of slept: answers the list of pauses asked for."""
    import time

    asked = []
    monkeypatch.setattr(time, "sleep", asked.append)
    return asked


@pytest.fixture
def display(engine_logs, monkeypatch):
    """The warnings of the display log (its level and run key as at the start of a session)."""
    from orvana.mod.quillon.utils import recorder

    monkeypatch.setattr(recorder.log, "limited", 0)
    monkeypatch.setattr(recorder.log, "key", b"")
    return engine_logs.user_normal_log.records
