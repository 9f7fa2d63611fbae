// Admins page: list, re-role, delete with confirmation, and the dialog that adds an admin.
import { useCallback, useEffect, useState } from 'react';
import { App, Button, Flex, Form, Input, Modal, Popconfirm, Select, Table, Tag, Typography } from 'antd';
import { PlusOutlined } from '@ant-design/icons';
import { del, errorText, get, post, put } from '../api/client';
import { useAdmin } from '../lib/admin';
import { PASSWORD_PLACEHOLDER, passwordRules } from '../lib/password';
import { GRANTABLE_ROLES, ROLE_TAGS } from '../lib/roles';

function RoleTag({ role }) {
  const t = ROLE_TAGS[role] ?? { label: role, color: 'default' };
  return <Tag color={t.color}>{t.label}</Tag>;
}

export default function Admins() {
  const me = useAdmin();
  const { message } = App.useApp();
  const [rows, setRows] = useState([]);
  const [loading, setLoading] = useState(false);
  const [adding, setAdding] = useState(false);

  const load = useCallback(() => {
    setLoading(true);
    get('/admins')
      .then((d) => setRows(Array.isArray(d) ? d : []))
      .catch((err) => {
        setRows([]);
        message.error(errorText(err, '获取管理员列表失败'));
      })
      .finally(() => setLoading(false));
  }, [message]);
  useEffect(load, [load]);

  const isMe = (r) => me.id !== undefined && String(r.id) === String(me.id);

  const changeRole = async (r, role) => {
    try {
      await put(`/admins/${r.id}/role`, { role });
      message.success('角色已更新');
      load();
    } catch (err) {
      message.error(errorText(err, '修改角色失败'));
    }
  };

  const remove = async (r) => {
    try {
      await del(`/admins/${r.id}`);
      message.success('管理员已删除');
      load();
    } catch (err) {
      message.error(errorText(err, '删除管理员失败'));
    }
  };

  const columns = [
    { title: 'ID', dataIndex: 'id', width: 80 },
    { title: '姓名', dataIndex: 'name' },
    { title: '手机号', dataIndex: 'phone' },
    {
      title: '角色',
      dataIndex: 'role',
      width: 160,
      render: (role, r) =>
        role === 'super_admin' || isMe(r) ? (
          <RoleTag role={role} />
        ) : (
          <Select
            value={role}
            options={GRANTABLE_ROLES}
            onChange={(v) => changeRole(r, v)}
            style={{ width: 130 }}
            aria-label={`角色 ${r.phone}`}
          />
        ),
    },
    {
      title: '操作',
      key: 'op',
      width: 110,
      render: (_, r) => {
        if (isMe(r)) return <Typography.Text type="secondary">当前账号</Typography.Text>;
        if (r.role === 'super_admin') return '-';
        return (
          <Popconfirm title="确定要删除此管理员？" okText="确定" cancelText="取消" onConfirm={() => remove(r)}>
            <a>删除</a>
          </Popconfirm>
        );
      },
    },
  ];

  return (
    <div>
      <Flex justify="space-between" align="center" style={{ marginBottom: 16 }}>
        <Typography.Title level={4} style={{ margin: 0 }}>
          管理员管理
        </Typography.Title>
        <Button type="primary" icon={<PlusOutlined />} onClick={() => setAdding(true)}>
          添加管理员
        </Button>
      </Flex>
      <Table rowKey="id" columns={columns} dataSource={rows} loading={loading} pagination={false} />
      <AddAdminDialog
        open={adding}
        onClose={() => setAdding(false)}
        onDone={() => {
          setAdding(false);
          load();
        }}
      />
    </div>
  );
}

function AddAdminDialog({ open, onClose, onDone }) {
  const [form] = Form.useForm();
  const { message } = App.useApp();
  const [saving, setSaving] = useState(false);

  const submit = async () => {
    let values;
    try {
      values = await form.validateFields();
    } catch {
      return;
    }
    setSaving(true);
    try {
      await post('/admins', values);
      message.success('管理员已添加');
      form.resetFields();
      onDone();
    } catch (err) {
      message.error(errorText(err, '添加管理员失败'));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      title="添加管理员"
      open={open}
      onOk={submit}
      onCancel={() => {
        form.resetFields();
        onClose();
      }}
      okText="确定"
      cancelText="取消"
      confirmLoading={saving}
      destroyOnHidden
    >
      <Form form={form} layout="vertical" preserve={false} initialValues={{ role: 'operator' }}>
        <Form.Item name="name" label="姓名" rules={[{ required: true, message: '请输入姓名' }]}>
          <Input placeholder="请输入管理员姓名" />
        </Form.Item>
        <Form.Item name="phone" label="手机号" rules={[{ required: true, message: '请输入手机号' }]}>
          <Input placeholder="请输入手机号" />
        </Form.Item>
        <Form.Item name="role" label="角色" rules={[{ required: true, message: '请选择角色' }]}>
          <Select options={GRANTABLE_ROLES} />
        </Form.Item>
        <Form.Item
          name="password"
          label="初始密码"
          rules={[{ required: true, message: '请输入初始密码' }, ...passwordRules.slice(1)]}
          extra="新管理员用手机号 + 此密码登录，登录后可自行修改"
        >
          <Input.Password placeholder={PASSWORD_PLACEHOLDER} autoComplete="new-password" />
        </Form.Item>
      </Form>
    </Modal>
  );
}
