// The signed-in user, as the native side's session command reports it.
export type SessionUser = {
  user_id: string;
  email?: string | null;
  name?: string | null;
  picture_url?: string | null;
};
