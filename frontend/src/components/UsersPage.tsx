import { useState, type FormEvent } from "react";
import { loaded } from "../lib/loaded";
import { queryKeys, type User } from "../lib/models";
import { validateEmail } from "../lib/validation";
import { formatDate, useUsers } from "../queries";
import { useServices } from "../services";
import { ConfirmDialog, FormFooter, Modal } from "./Modal";
import { NotLoaded } from "./NotLoaded";
import { useFormSubmit, useShownError } from "./useFormSubmit";

function AddUserDialog({ onClose }: { onClose: () => void }) {
  const { api, queryClient } = useServices();
  const [email, setEmail] = useState("");
  const { error, setError, busy, run } = useFormSubmit();
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const problem = validateEmail(email);
    if (problem) {
      setError(problem);
      return;
    }
    await run(async () => {
      await api.request("/users", { method: "POST", json: { email: email.trim() } });
      await queryClient.invalidateQueries({ queryKey: queryKeys.users });
      onClose();
    }, "Failed to add user");
  };
  return (
    <Modal title="Add user" subtitle="The user signs in with the Developer App holding this e-mail address." onClose={onClose}>
      <form onSubmit={submit} noValidate>
        <label>
          Email
          <input type="email" value={email} onChange={(e) => setEmail(e.target.value)} autoFocus />
        </label>
        <FormFooter error={error} busy={busy} label="Add user" busyLabel="Adding..." onCancel={onClose} />
      </form>
    </Modal>
  );
}

export function UsersList({ users }: { users: User[] }) {
  return (
    <ul className="rows">
      {users.map((u) => (
        <li key={u.id}>
          <span className="name" title={u.email}>
            {u.email}
          </span>
          {u.created_at && <span className="muted small">Added: {formatDate(u.created_at)}</span>}
        </li>
      ))}
    </ul>
  );
}

export function UsersPage() {
  const { api, queryClient } = useServices();
  const users = useUsers(true, false);
  const state = loaded(users, "Failed to load users");
  const [adding, setAdding] = useState(false);
  const [deleting, setDeleting] = useState<User | null>(null);
  const { error, setError, setFailed } = useShownError();

  const remove = async (user: User) => {
    setDeleting(null);
    try {
      await api.request(`/users/${encodeURIComponent(user.id)}`, { method: "DELETE" });
      setError(null);
    } catch (cause) {
      setFailed(cause, "Failed to delete user");
    }
    await queryClient.invalidateQueries({ queryKey: queryKeys.users });
  };

  return (
    <div className="page">
      <div className="card-head">
        <h1>Users</h1>
        <button type="button" onClick={() => setAdding(true)}>
          Add user
        </button>
      </div>
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      <section className="card">
        {state.kind !== "ready" && <NotLoaded state={state} loading="Loading users..." />}
        {users.data && users.data.length === 0 && <p className="muted">No users yet.</p>}
        <ul className="rows">
          {users.data?.map((u) => (
            <li key={u.id}>
              <span>{u.email}</span>
              {u.created_at && <span className="muted small">Added: {formatDate(u.created_at)}</span>}
              <button type="button" className="link danger" aria-label={`Delete ${u.email}`} onClick={() => setDeleting(u)}>
                Delete
              </button>
            </li>
          ))}
        </ul>
      </section>
      {adding && <AddUserDialog onClose={() => setAdding(false)} />}
      {deleting && (
        <ConfirmDialog
          title="Delete user"
          message={`Remove ${deleting.email} from the console?`}
          confirmLabel="Delete"
          onConfirm={() => void remove(deleting)}
          onCancel={() => setDeleting(null)}
        />
      )}
    </div>
  );
}
