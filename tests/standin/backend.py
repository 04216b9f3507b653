"""A stand-in for the hosted backend: the requests the host makes, answered as the real service answers them.

Routes programmed by the test come first (see standin.py); every other request is served by the contract
below, with state of its own: accounts, refresh tokens that rotate on every refresh, access tokens, the
shop rules of each account, the announcements file.

More control operations:
  {"op": "user", "email": E, "password": P, "confirmed": true}   adds an account
  {"op": "session", "email": E}     {"refresh_token": R}: a session issued as a sign-in would
  {"op": "state"}                   {"refresh_tokens": {token: email} (the live ones), "issued": [every
                                    refresh token given out, in order], "shop_rules": {email: row}}
  {"op": "refresh_delay", "seconds": S}   every refresh answers S seconds late
  {"op": "announcements", "json": V}   the file's content (absent: the file does not exist)
  {"op": "sheets"}                  {"sheets": {code: row}, "objects": {bucket/path: {"length", "sha256",
                                    "content_type"}}, "links": {code: row}}
  {"op": "team_entry", "code": C, "entry": E}   a player's entry on a team link
  {"op": "sheet_limit", "count": N}  the published sheets an account may have (500)

Technical sheets and team links: the table tech_sheets (written through the procedure tech_sheet_save),
the tables team_links and team_entries (created through team_link_create), and the storage buckets
tech-sheets and team-links (uploads with and without "x-upsert", listings by prefix, deletion of several
objects by a DELETE with a JSON body), each row and object owned by the account that made it.
"""

import json
import os
import random
import string
import sys
import threading
import time
import uuid
from datetime import datetime, timezone
from urllib.parse import parse_qs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin  # noqa: E402

# The publishable key the host is given in the tests: the provider's 15-character prefix and 31 more.
KEY = "sb_publishable_" + "StandInKeyForQuorvinaTests_0001"
ACCOUNT_FUNCTION = "/functions/v1/cuenta"


def error(status, **body):
    return {"status": status, "json": body}


class Backend(standin.StandIn):
    def __init__(self):
        super().__init__()
        self.state_lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.state_lock:
            self.users = {}
            self.refresh_tokens = {}
            self.access_tokens = {}
            self.shop_rules = {}
            self.contacts = {}
            self.announcements = None
            self.counter = 0
            self.issued = []
            self.refresh_delay = 0
            self.sheets = {}
            self.objects = {}
            self.links = {}
            self.sheet_limit = 500

    def command(self, op):
        kind = op.get("op")
        with self.state_lock:
            if kind == "user":
                self.users[op["email"]] = {"password": op["password"], "id": str(uuid.uuid4()),
                                           "confirmed": op.get("confirmed", True)}
                return {"ok": True}
            if kind == "session":
                return {"refresh_token": self.issue(op["email"])["refresh_token"]}
            if kind == "state":
                return {"refresh_tokens": dict(self.refresh_tokens), "issued": list(self.issued),
                        "shop_rules": dict(self.shop_rules)}
            if kind == "refresh_delay":
                self.refresh_delay = op["seconds"]
                return {"ok": True}
            if kind == "announcements":
                self.announcements = op.get("json")
                return {"ok": True}
            if kind == "sheets":
                return {"sheets": dict(self.sheets), "objects": {k: {x: v[x] for x in v if x != "owner"}
                                                                 for k, v in self.objects.items()},
                        "links": dict(self.links)}
            if kind == "team_entry":
                self.links[op["code"]]["team_entries"].append(op["entry"])
                return {"ok": True}
            if kind == "sheet_limit":
                self.sheet_limit = op["count"]
                return {"ok": True}
        return super().command(op)

    # Tokens ---------------------------------------------------------------------------------------------

    def issue(self, email):
        self.counter += 1
        access = "at-%d-%s" % (self.counter, uuid.uuid4().hex[:8])
        refresh = "rt-%d-%s" % (self.counter, uuid.uuid4().hex[:12])
        self.access_tokens[access] = email
        self.refresh_tokens[refresh] = email
        self.issued.append(refresh)
        return {"access_token": access, "token_type": "bearer", "expires_in": 3600, "refresh_token": refresh,
                "user": {"id": self.users[email]["id"], "email": email}}

    def bearer(self, request):
        for name, value in request["headers"]:
            if name == "authorization" and value.startswith("Bearer "):
                return self.access_tokens.get(value[len("Bearer "):])
        return None

    def has_key(self, request):
        return any(name == "apikey" and value == KEY for name, value in request["headers"])

    # The contract ---------------------------------------------------------------------------------------

    def fallback(self, request):
        path, method = request["path"], request["method"]
        if path == "/storage/v1/object/public/releases/avisos.json" and method == "GET":
            with self.state_lock:
                if self.announcements is None:
                    return error(400, statusCode="404", error="not_found", message="Object not found")
                return {"status": 200, "json": self.announcements}
        if not self.has_key(request):
            return error(401, message="No API key found in request")
        content_type = dict(request["headers"]).get("content-type", "")
        try:
            # Pictures travel as raw bytes; everything else the host sends is JSON.
            body = json.loads(request["body"]) if request["body"] and content_type == "application/json" else None
        except ValueError:
            return error(400, message="bad json")
        query = parse_qs(request["query"])
        if path == "/auth/v1/token" and query.get("grant_type") == ["refresh_token"] and self.refresh_delay:
            time.sleep(self.refresh_delay)
        with self.state_lock:
            if path == "/auth/v1/token" and method == "POST":
                return self.token(query.get("grant_type", [""])[0], body)
            if path == "/auth/v1/recover" and method == "POST":
                return {"status": 200, "json": {}}
            email = self.bearer(request)
            if email is None:
                if path.startswith("/functions/v1/"):
                    return error(401, error="unauthorized")
                return error(401, message="JWT expired")
            if path == "/rest/v1/shop_rules" and method == "GET":
                row = self.shop_rules.get(email)
                return {"status": 200, "json": [row] if row else []}
            if path == "/rest/v1/rpc/shop_rules_save" and method == "POST":
                stamp = datetime.now(timezone.utc).isoformat()
                self.shop_rules[email] = {"data": body.get("data"), "updated_at": stamp}
                return {"status": 200, "json": stamp}
            if path == "/functions/v1/community" and method == "POST":
                if body.get("action") == "list":
                    return {"status": 200, "json": {"items": [], "categories": ["Remeras", "Buzos"]}}
                return {"status": 200, "json": {"ok": True}}
            if path == ACCOUNT_FUNCTION and method == "POST":
                if body.get("action") == "contact":
                    if "phone" in body:
                        self.contacts[email] = body["phone"]
                    return {"status": 200, "json": {"phone": self.contacts.get(email)}}
                return {"status": 200, "json": {"ok": True}}
            if path in ("/functions/v1/assistant", "/functions/v1/piece-feedback") and method == "POST":
                return {"status": 200, "json": {"ok": True, "received": body}}
            answer = self.sheets_and_links(request, email, body, query)
            if answer is not None:
                return answer
        return error(404, message="no such resource")

    # Technical sheets, team links and their storage -------------------------------------------------------

    def new_code(self, length, taken):
        while True:
            code = "".join(random.choice(string.ascii_letters + string.digits) for _ in range(length))
            if code not in taken:
                return code

    def now(self):
        return datetime.now(timezone.utc).isoformat()

    def user_id(self, email):
        return self.users[email]["id"] if email in self.users else None

    def sheets_and_links(self, request, email, body, query):
        path, method = request["path"], request["method"]
        eq = query.get("code", [""])[0]
        code = eq[3:] if eq.startswith("eq.") else None
        if path == "/rest/v1/rpc/tech_sheet_save" and method == "POST":
            if not isinstance(body, dict) or not isinstance(body.get("title"), str) or not body["title"]:
                return error(400, code="P0001", message="bad data")
            if len(json.dumps(body.get("data"))) > 200000:
                return error(400, code="P0001", message="sheet too big")
            given = body.get("sheet_code")
            if given is None:
                if sum(1 for r in self.sheets.values() if r["owner"] == email) >= self.sheet_limit:
                    return error(400, code="P0001", message="too many sheets")
                given = self.new_code(10, self.sheets)
                self.sheets[given] = {"code": given, "owner": email, "created_at": self.now()}
            elif given not in self.sheets or self.sheets[given]["owner"] != email:
                return error(400, code="P0001", message="not found")
            row = self.sheets[given]
            row.update(title=body["title"], data=body.get("data"), updated_at=self.now())
            return {"status": 200, "json": given}
        if path == "/rest/v1/tech_sheets" and method == "GET":
            rows = sorted((r for r in self.sheets.values() if r["owner"] == email),
                          key=lambda r: r["updated_at"], reverse=True)[:100]
            return {"status": 200, "json": [{k: r[k] for k in ("code", "title", "created_at", "updated_at")}
                                            for r in rows]}
        if path == "/rest/v1/tech_sheets" and method == "DELETE":
            row = self.sheets.get(code)
            if row and row["owner"] == email:
                del self.sheets[code]
            return {"status": 204}
        if path == "/storage/v1/object/list/tech-sheets" and method == "POST":
            prefix = body.get("prefix", "") + "/"
            names = sorted(k[len("tech-sheets/") + len(prefix):] for k, v in self.objects.items()
                           if k.startswith("tech-sheets/" + prefix) and v["owner"] == email)
            names = names[body.get("offset", 0):body.get("offset", 0) + body.get("limit", 100)]
            return {"status": 200, "json": [{"name": n, "id": n, "metadata": {}} for n in names]}
        if path == "/storage/v1/object/tech-sheets" and method == "DELETE":
            gone = []
            for p in body.get("prefixes", []):
                key = "tech-sheets/" + p
                if key in self.objects and self.objects[key]["owner"] == email:
                    del self.objects[key]
                    gone.append({"name": p})
            return {"status": 200, "json": gone}
        for bucket in ("tech-sheets", "team-links"):
            start = "/storage/v1/object/" + bucket + "/"
            if path.startswith(start) and method in ("POST", "DELETE"):
                return self.storage_object(request, email, bucket, path[len(start):])
        if path == "/rest/v1/rpc/team_link_create" and method == "POST":
            if not isinstance(body, dict) or not isinstance(body.get("title"), str) or not body["title"] \
                    or not isinstance(body.get("sizes"), list):
                return error(400, code="P0001", message="bad data")
            if sum(1 for r in self.links.values() if r["owner"] == email and not r["closed_at"]) >= 100:
                return error(400, code="P0001", message="too many links")
            link = self.new_code(8, self.links)
            self.links[link] = dict(body, code=link, owner=email, created_at=self.now(), closed_at=None,
                                    image_path=None, team_entries=[])
            return {"status": 200, "json": link}
        if path == "/rest/v1/team_links" and method == "GET":
            rows = sorted((r for r in self.links.values() if r["owner"] == email),
                          key=lambda r: r["created_at"], reverse=True)
            if code is not None:
                rows = [r for r in rows if r["code"] == code]
                return {"status": 200, "json": [
                    {"code": r["code"], "title": r["title"], "ask_notes": r["ask_notes"],
                     "notes_label": r["notes_label"], "team_entries": r["team_entries"]} for r in rows]}
            return {"status": 200, "json": [
                {"code": r["code"], "title": r["title"], "closed_at": r["closed_at"], "closes_at": r["closes_at"],
                 "created_at": r["created_at"], "team_entries": [{"qty": e.get("qty")} for e in r["team_entries"]]}
                for r in rows[:50]]}
        if path == "/rest/v1/team_links" and method == "PATCH":
            row = self.links.get(code)
            if row and row["owner"] == email and isinstance(body, dict):
                row.update(body)
            return {"status": 204}
        if path == "/rest/v1/team_links" and method == "DELETE":
            row = self.links.get(code)
            if row and row["owner"] == email:
                del self.links[code]
            return {"status": 204}
        return None

    def storage_object(self, request, email, bucket, name):
        key = bucket + "/" + name
        headers = dict(request["headers"])
        if bucket == "team-links" and name.split("/")[0] != self.user_id(email):
            return error(400, statusCode="403", error="Unauthorized",
                         message="new row violates row-level security policy")
        if request["method"] == "DELETE":
            if key not in self.objects:
                return error(400, statusCode="404", error="not_found", message="Object not found")
            del self.objects[key]
            return {"status": 200, "json": {"message": "Successfully deleted"}}
        if key in self.objects and headers.get("x-upsert") != "true":
            return error(400, statusCode="409", error="Duplicate", message="The resource already exists")
        self.objects[key] = {"length": request["length"], "sha256": request["sha256"],
                             "content_type": headers.get("content-type"), "owner": email}
        return {"status": 200, "json": {"Key": key, "Id": key}}

    def token(self, grant, body):
        if not isinstance(body, dict):
            return error(400, error_code="validation_failed")
        if grant == "password":
            user = self.users.get(body.get("email"))
            if not user or user["password"] != body.get("password"):
                return error(400, code=400, error_code="invalid_credentials", msg="Invalid login credentials")
            if not user["confirmed"]:
                return error(400, code=400, error_code="email_not_confirmed", msg="Email not confirmed")
            return {"status": 200, "json": self.issue(body["email"])}
        if grant == "refresh_token":
            email = self.refresh_tokens.pop(body.get("refresh_token"), None)
            if email is None:
                return error(400, code=400, error_code="refresh_token_not_found", msg="Invalid Refresh Token")
            return {"status": 200, "json": self.issue(email)}
        return error(400, error_code="unsupported_grant_type")


if __name__ == "__main__":
    standin.main(Backend)
