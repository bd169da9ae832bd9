// The web-service operations the account screens call, by group. Each calls
// the gateway with the command of the same name; a parameter left out is
// left out of the arguments, so the native command sees it missing.
import { gatewayInvoke, type User } from "../state/gateway";

export interface TransferCreditInput {
  amount: number;
  email: string;
}

export interface UsersQuery {
  limit?: number;
  offset?: number;
  sortField?: string;
  sortDirection?: "ASC" | "DESC";
  search?: string;
}

function defined(args: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(args).filter(([, v]) => v !== undefined));
}

export const CloudApi = {
  User: {
    apiGetMe: () => gatewayInvoke<User>("api_get_me"),
    apiUpdateMe: (input: Record<string, unknown>) => gatewayInvoke<User>("api_update_me", { input }),
    apiGetUser: (id: string) => gatewayInvoke<User>("api_get_user_by_id", { id }),
    apiTransferCredit: (input: TransferCreditInput) => gatewayInvoke<unknown>("api_transfer_credit", { input }),
  },
  Admin: {
    getAllUsers: (query: UsersQuery = {}) => gatewayInvoke<User[]>("get_all_users", defined({ ...query })),
  },
};
